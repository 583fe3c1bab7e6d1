/*
 * These tests check the rules a server address, device id, device name and key must pass, and the
 * normal forms in which accepted values are kept. They also cover the narrower address check that
 * matches the hook script, and the text of the credentials file. The last test follows an install
 * request: a blank key takes the stored address and key, provided the file is usable and belongs
 * to the same device, while a given key uses the values passed in.
 */
#include "integrations/ai_handoff/credentials.h"

#include <gtest/gtest.h>

#include "integrations/ai_handoff/frame.h"
#include "test_support.h"

namespace ai_handoff {
namespace {

using testing::TempDir;

// The first four members follow the argument order of Credentials::validated; the last is the
// expected error text.
struct Refusal {
  std::string api_base, id, name, key, error;
};

// Repeats a string and not a byte, so 80 copies of a Chinese character are 80 characters but 240
// bytes in UTF-8.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Credentials, EachRuleInItsOrder) {
  const std::string ok_base = "https://api.example.com";
  // Apart from the row that tests the order, each row breaks one rule. The lengths sit just past
  // the limits: 129 for an id, 257 for a key and 81 characters for a name. Blanks around an id or
  // key are refused, not trimmed. In the last row 4093 blanks and "Desk" make 4097 bytes, which
  // fails although the trimmed name would be fine.
  const Refusal refusals[] = {
      {"not a url", "dev", "Desk", "key", "服务器地址无效"},
      {"ftp://example.com", "dev", "Desk", "key", "服务器地址无效"},
      {"https://example.com/?", "dev", "Desk", "key", "服务器地址无效"},
      {"https://example.com/#", "dev", "Desk", "key", "服务器地址无效"},
      {"https://user@example.com", "dev", "Desk", "key", "服务器地址无效"},
      {"https://:pw@example.com", "dev", "Desk", "key", "服务器地址无效"},
      // the hook script sends its key only over https or to this machine
      {"http://example.com", "dev", "Desk", "key", "服务器地址无效"},
      {"http://[::1]:8080", "dev", "Desk", "key", "服务器地址无效"},
      {"https://example.com/a%20b", "dev", "Desk", "key", "服务器地址无效"},
      // the api base is checked before the device id
      {"nope", "bad id", "Desk", "key", "服务器地址无效"},
      {ok_base, "", "Desk", "key", "设备编号无效"},
      {ok_base, repeat("a", 129), "Desk", "key", "设备编号无效"},
      {ok_base, "dev.1", "Desk", "key", "设备编号无效"},
      {ok_base, " dev", "Desk", "key", "设备编号无效"},
      {ok_base, "dev", "Desk", " key", "连接密钥无效"},
      {ok_base, "dev", "Desk", "key ", "连接密钥无效"},
      {ok_base, "dev", "Desk", repeat("k", 257), "连接密钥无效"},
      {ok_base, "dev", "Desk", "k=y", "连接密钥无效"},
      {ok_base, "dev", "   ", "key", "设备名无效"},
      {ok_base, "dev", repeat("桌", 81), "key", "设备名无效"},
      {ok_base, "dev", "My\tDesk", "key", "设备名无效"},
      {ok_base, "dev",
       "My\xC2\x85"
       "Desk",
       "key", "设备名无效"},  // U+0085 is a control character
      // Values too long to be real fail their rule by their length as given, blanks included,
      // before anything walks them.
      {"https://api.example.com/" + repeat("a", 4096), "dev", "Desk", "key", "服务器地址无效"},
      {ok_base, "dev", repeat(" ", 4093) + "Desk", "key", "设备名无效"},
  };
  for (const auto& r : refusals) {
    auto c = Credentials::validated(r.api_base, r.id, r.name, r.key);
    ASSERT_FALSE(c.ok()) << r.api_base << " " << r.id << " " << r.name << " " << r.key;
    EXPECT_EQ(c.error(), r.error) << r.api_base << " " << r.id << " " << r.name << " " << r.key;
  }
}

TEST(Credentials, NormalFormsOfWhatPasses) {
  // Scheme and host become lower case, while the default port 443 and the closing slash are
  // dropped. The id, name and key are each at their greatest length; the name's limit is counted
  // after trimming and in characters.
  auto c = Credentials::validated("  HTTPS://API.Example.COM:443/  ", repeat("a", 128),
                                  "\xE3\x80\x80 " + repeat("桌", 80) + " ", repeat("k", 256));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->api_base(), "https://api.example.com");
  EXPECT_EQ(c->device_name(), repeat("桌", 80));
  // The address has 23 characters, so it is padded to exactly 4096 bytes, and 4092 blanks plus
  // "Desk" give the same total. Both still pass, which fixes the raw limit as inclusive.
  auto padded = Credentials::validated(repeat(" ", 4096 - 23) + "https://api.example.com", "d",
                                       repeat(" ", 4092) + "Desk", "k");
  ASSERT_TRUE(padded.ok()) << padded.error();
  EXPECT_EQ(padded->device_name(), "Desk");
  auto with_path = Credentials::validated("http://127.0.0.1:9000/api//", "d", "n", "k");
  ASSERT_TRUE(with_path.ok());
  // A port other than the default and the path are kept; every slash at the end goes.
  EXPECT_EQ(with_path->api_base(), "http://127.0.0.1:9000/api");
  EXPECT_TRUE(Credentials::validated("http://LOCALHOST", "d", "n", "k").ok());
}

TEST(Credentials, HookAcceptsApiBaseLikeTheScript) {
  for (const char* base :
       {"https://x", "http://localhost", "http://localhost:8080", "http://127.0.0.1", "http://127.0.0.1:1/p"}) {
    EXPECT_TRUE(hook_accepts_api_base(base)) << base;
  }
  // The first two begin with an accepted address, so a bare prefix test would let them through.
  // After the host only a port, a path or the end may follow. Even over https, a query, a percent
  // sign or a tilde is refused.
  for (const char* base : {"http://localhost.evil.com", "http://127.0.0.1.evil.com", "http://example.com",
                           "https://x/?a", "https://x/%41", "https://x/~u", "ftp://localhost"}) {
    EXPECT_FALSE(hook_accepts_api_base(base)) << base;
  }
}

TEST(Credentials, FileTextListsTheFourMembersInOrder) {
  auto c = Credentials::validated("https://api.example.com", "dev-1", "书桌 \"A\"", "key_1");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(credentials_text(*c),
            "{\n  \"apiBase\": \"https://api.example.com\",\n  \"deviceId\": \"dev-1\",\n"
            "  \"deviceName\": \"书桌 \\\"A\\\"\",\n  \"deviceKey\": \"key_1\"\n}\n");
}

TEST(Credentials, BlankKeyKeepsTheStoredConnection) {
  TempDir home;
  auto& fs = base::real_fs();
  // Fixes the address argument for all calls below. It must show up in the result only when a key
  // is given.
  auto resolve = [&](std::string id, std::string name, std::string key) {
    return resolve_install_credentials(fs, home.path(), id, name, key, "https://ignored.example");
  };
  const std::string none = "本机没有可用的 Tamblor 连接，请重新连接";

  auto missing = resolve("dev", "Desk", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), none);

  const auto file = credentials_path(home.path());
  // Every text is unusable for device dev: broken JSON, another device's id, a bad address, a bad
  // key or no key at all. All give the same error as a missing file, so the user is asked to
  // connect again in each case.
  const std::pair<std::string, std::string> stored_cases[] = {
      {"not json", none},
      {"[1] [2]", none},
      {R"({"apiBase":"https://api.example.com","deviceId":"other","deviceKey":"k"})", none},
      {R"({"apiBase":"ftp://x","deviceId":"dev","deviceKey":"k"})", none},
      {R"({"apiBase":"https://api.example.com","deviceId":"dev","deviceKey":"bad key"})", none},
      {R"({"apiBase":"https://api.example.com","deviceId":"dev"})", none},
  };
  for (const auto& [text, error] : stored_cases) {
    testing::write_file(file, text, 0600);
    auto r = resolve("dev", "Desk", " \t");
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }

  testing::write_file(
      file, R"({"apiBase":"https://API.example.com/","deviceId":"dev","deviceName":"Old","deviceKey":"stored-key"})",
      0600);
  // The stored connection is good, but the name comes from the request and must pass by itself.
  // The stored "Old" is no fallback for an empty one.
  auto bad_name = resolve("dev", "", "");
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error(), "设备名无效");
  // A key of blanks too long to be a key is no request to keep the stored one.
  auto long_blank = resolve("dev", "Desk", repeat(" ", 4097));
  ASSERT_FALSE(long_blank.ok());
  EXPECT_EQ(long_blank.error(), "连接密钥无效");
  // Address and key come from the file and the name from the request. The stored address goes
  // through the same normal form, so its capitals and closing slash disappear.
  auto kept = resolve("dev", " New name ", "   ");
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->api_base(), "https://api.example.com");
  EXPECT_EQ(kept->device_key(), "stored-key");
  EXPECT_EQ(kept->device_name(), "New name");

  // With a key given, the stored file does not matter: dev2 differs from the stored id and is
  // still accepted, with the address from the argument.
  auto fresh = resolve("dev2", "Desk", "new-key");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->api_base(), "https://ignored.example");
  EXPECT_EQ(fresh->device_key(), "new-key");
}

}  // namespace
}  // namespace ai_handoff
