// The device credentials of this computer's hand-off connection, stored in
// .tamblor/credentials.json (mode 0600) and read by the prompt hook script.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"

namespace ai_handoff {

class Credentials {
 public:
  // Checks api base, device id, device key and device name, in that order, and answers
  // the first failing rule's text. The api base is stored in the URL parser's form
  // without trailing "/", the device name trimmed.
  static base::Result<Credentials> validated(std::string_view api_base, std::string_view device_id,
                                             std::string_view device_name, std::string_view device_key);

  const std::string& api_base() const { return api_base_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& device_name() const { return device_name_; }
  const std::string& device_key() const { return device_key_; }

 private:
  Credentials() = default;
  std::string api_base_, device_id_, device_name_, device_key_;
};

// The api bases that the hook script will send the key to: https anywhere, or http to
// localhost or 127.0.0.1, written only with letters, digits and . : / _ -
bool hook_accepts_api_base(std::string_view api_base);

// The credentials install writes: the given ones, or, for a blank device key, the stored
// ones of the same device id with the new device name.
base::Result<Credentials> resolve_install_credentials(base::FileSystem& fs, const std::filesystem::path& home,
                                                      std::string_view device_id, std::string_view device_name,
                                                      std::string_view device_key, std::string_view api_base);

// The file text: the four members in order, two-space indented, a final line feed.
std::string credentials_text(const Credentials& credentials);

}  // namespace ai_handoff
