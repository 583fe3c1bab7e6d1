// The migration's commands through the dispatcher, across the launches of one staged run.
#include "fixture.h"

namespace startup_test {
namespace {

// Four Launch objects share one data folder, and each of the first three is destroyed before the
// next is built, so whatever a later launch knows about the run it has read from disk. The order
// is fixed: export and stage, import, verify, open. Each step is refused or unavailable until the
// step before it has been recorded.
TEST(Migration, ARunIsExportedImportedVerifiedAndThenOpensTheLocalCopy) {
  base_test::TempDir data;
  // One chunk carries at most 262'144 bytes, so this blob is 262'144 + 37'856. The second launch
  // reads back only the 37'856-byte remainder, which exists only if the second chunk was written
  // at the right offset.
  const std::string blob0(300'000, 'x');  // two chunks
  // Declared outside the launch scopes because the later launches compare the stored files with
  // this run id and these manifest bytes.
  Exported run;
  {
    Launch first(data.path());
    ASSERT_TRUE(first.launch().ok());
    ASSERT_TRUE(first.app.get_window("offline-migration-control"));
    // The second blob is empty on purpose: it becomes fileId 1 and is read back below as a
    // zero-length chunk.
    run = export_run(first, "u1", {blob0, ""});
    auto pending = Json::parse(read_file(first.root() / "pending.json"));
    EXPECT_EQ(pending["phase"], "staged");
    EXPECT_TRUE(pending["importedBootId"].is_null());
    EXPECT_TRUE(fs::exists(first.root() / "staging" / run.run_id / "manifest.json"));
    // Staging moves the uploaded part to manifest.json, so finding both names would mean that the
    // run was only half staged.
    EXPECT_FALSE(fs::exists(first.root() / "staging" / run.run_id / "manifest.part"));
    // Compared as bytes and not as parsed JSON: the member order (size, then sha256) and the
    // absence of spaces belong to the stored form.
    EXPECT_EQ(read_file(first.root() / "staging" / run.run_id / "manifest-descriptor.json"),
              R"({"size":)" + std::to_string(run.manifest.size()) + R"(,"sha256":")" + sha(run.manifest) + "\"}");
    // A run id other than the current one is refused before anything restarts; the count of
    // exactly 1 further down includes this refused call.
    EXPECT_EQ(first.error("offline-migration-source", "desktop_migration_source_restart", Json{{"runId", "x"}}),
              "MIGRATION_GENERATION_CHANGED");
    // A restart is not expected to report success to the page, so the call is only started here
    // and the loop is pumped by hand. The check after it accepts a missing answer or a failed one,
    // but not an ok.
    auto restart = first.control().page_call("offline-migration-source", "desktop_migration_source_restart",
                                             Json{{"runId", run.run_id}});
    first.app.loop().pump();
    EXPECT_EQ(first.restarts, 1);
    EXPECT_FALSE(restart.answer() && restart.answer()->ok);
  }

  std::string import_boot;
  {
    Launch second(data.path());
    ASSERT_TRUE(second.launch().ok());
    // The pending record in phase "staged" is what makes this launch open the target window where
    // the first one opened the control window.
    ASSERT_TRUE(second.app.get_window("offline-migration-target"));
    auto context = second.call("offline-migration-target", "desktop_migration_target_context");
    ASSERT_TRUE(context.ok) << context.text;
    EXPECT_EQ(context.text, R"({"runId":")" + run.run_id + R"(","phase":"staged","canVerify":false})");
    auto descriptor =
        second.call("offline-migration-target", "desktop_migration_read_manifest", Json{{"runId", run.run_id}});
    EXPECT_EQ(descriptor.text,
              R"({"size":)" + std::to_string(run.manifest.size()) + R"(,"sha256":")" + sha(run.manifest) + "\"}");
    // A single read can cover the whole manifest only while it is at most 262'144 bytes long; a
    // larger fixture would need several reads here.
    auto manifest = second.call("offline-migration-target", "desktop_migration_read_manifest_chunk",
                                Json{{"runId", run.run_id}, {"offset", 0}, {"length", run.manifest.size()}});
    EXPECT_EQ(manifest.text, bytes_json(run.manifest).dump());
    // The range starts at the chunk boundary and stops exactly at the end of the blob: 262'144 +
    // 37'856 = 300'000. One byte more would be refused and not shortened.
    auto tail =
        second.call("offline-migration-target", "desktop_migration_read_chunk",
                    Json{{"runId", run.run_id}, {"fileId", 0}, {"offset", 262'144}, {"length", 300'000 - 262'144}});
    EXPECT_EQ(tail.text, bytes_json(blob0.substr(262'144)).dump());
    // Offset 0 equals the size of this empty blob, and a zero-length read at the end is valid, so
    // the answer is an empty array and no error.
    auto empty = second.call("offline-migration-target", "desktop_migration_read_chunk",
                             Json{{"runId", run.run_id}, {"fileId", 1}, {"offset", 0}, {"length", 0}});
    EXPECT_EQ(empty.text, "[]");
    // The target page may restart only after it has reported the import. The same call is accepted
    // at the end of this launch, when the phase has moved on from "staged".
    EXPECT_EQ(second.error("offline-migration-target", "desktop_migration_restart", Json{{"runId", run.run_id}}),
              "MIGRATION_PHASE_INVALID");
    EXPECT_TRUE(second.call("offline-migration-target", "desktop_migration_imported", Json{{"runId", run.run_id}}).ok);
    // Unlike the verified report, this one cannot be repeated: it needs phase "staged", and the
    // first report has already replaced that with "imported".
    EXPECT_EQ(second.error("offline-migration-target", "desktop_migration_imported", Json{{"runId", run.run_id}}),
              "MIGRATION_PHASE_INVALID");
    // The process that imported may not verify.
    EXPECT_EQ(second.error("offline-migration-target", "desktop_migration_verified", Json{{"runId", run.run_id}}),
              "MIGRATION_RESTART_REQUIRED");
    // The refused verification must leave no marker behind, since activated.json alone is enough
    // to keep later launches from exporting.
    EXPECT_FALSE(fs::exists(second.root() / "activated.json"));
    // The phase is now "imported", yet canVerify stays false because this is still the process
    // that did the importing.
    EXPECT_EQ(second.call("offline-migration-target", "desktop_migration_target_context").json()["canVerify"], false);
    // The record keeps the boot id of the importing process. That is how a later launch can tell
    // that it is a different process and may verify.
    import_boot = Json::parse(read_file(second.root() / "pending.json"))["importedBootId"];
    EXPECT_EQ(import_boot, *desktop_migration::boot_id(second.app));
    // Now allowed, because the phase is "imported". As with the source restart, the loop is pumped
    // and the restart counted, with no answer awaited.
    second.control().page_call("offline-migration-target", "desktop_migration_restart", Json{{"runId", run.run_id}});
    second.app.loop().pump();
    EXPECT_EQ(second.restarts, 1);
  }

  {
    Launch third(data.path());
    ASSERT_TRUE(third.launch().ok());
    // Nothing in the record has changed since the second launch; the new process alone turns
    // canVerify from false to true.
    EXPECT_EQ(third.call("offline-migration-target", "desktop_migration_target_context").json()["canVerify"], true);
    // The blobs are read only while staged; the manifest is read back in every phase.
    EXPECT_TRUE(
        third.call("offline-migration-target", "desktop_migration_read_manifest", Json{{"runId", run.run_id}}).ok);
    {
      // A descriptor file that repeats a member is refused, whichever value would win.
      const fs::path file = third.root() / "staging" / run.run_id / "manifest-descriptor.json";
      // Saved so that it can be put back after the check: the steps that follow must meet the
      // descriptor that staging wrote.
      const std::string kept = read_file(file);
      // The last size is the right one and the first is 1, so a parser that silently keeps the
      // last value would accept this file. The refusal shows that the repetition itself is
      // detected.
      write_file(file, R"({"size":1,"size":)" + std::to_string(run.manifest.size()) + R"(,"sha256":")" +
                           sha(run.manifest) + "\"}");
      EXPECT_EQ(third.error("offline-migration-target", "desktop_migration_read_manifest", Json{{"runId", run.run_id}}),
                "MIGRATION_MANIFEST_INVALID");
      write_file(file, kept);
    }
    ASSERT_TRUE(third.call("offline-migration-target", "desktop_migration_verified", Json{{"runId", run.run_id}}).ok);
    // A repeated report rewrites the same files.
    const std::string identity = read_file(third.root() / "qualification.json");
    // A page that missed the first answer can report again. The second call must succeed in phase
    // "verified" and leave qualification.json the same byte for byte.
    ASSERT_TRUE(third.call("offline-migration-target", "desktop_migration_verified", Json{{"runId", run.run_id}}).ok);
    EXPECT_EQ(read_file(third.root() / "qualification.json"), identity);
    EXPECT_EQ(read_file(third.root() / "activated.json"), R"({"schemaVersion":1,"runId":")" + run.run_id + "\"}");
    // The identity carries the owner, the origin and the session as given at the start of the
    // export, plus the run id. It is compared as text, so member order counts here too.
    EXPECT_EQ(identity, R"({"schemaVersion":1,"revoked":false,"ownerId":"u1","sourceOrigin":"https://tamblor.com",)"
                        R"("localSession":{"user":{"id":"u1","name":"N"},"session":{"userId":"u1","expiresAt":"x"}},)"
                        R"("runId":")" +
                            run.run_id + "\"}");
    // The run record is kept after verification and not deleted. It does not hold up the next
    // launch, because a valid qualification.json is considered before pending.json.
    EXPECT_EQ(Json::parse(read_file(third.root() / "pending.json"))["phase"], "verified");
  }

  Launch fourth(data.path());
  ASSERT_TRUE(fourth.launch().ok());
  // With the identity file in place the launch goes straight to the local copy, although the
  // verified run record is still on disk.
  EXPECT_EQ(desktop_startup::mode(fourth.app), Mode::LocalQualified);
  auto main = fourth.control().window_info("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(main->url, "tamblor://localhost/today");
  auto boot = fourth.call("main", "desktop_offline_bootstrap_v1");
  ASSERT_TRUE(boot.ok) << boot.text;
  EXPECT_EQ(boot.text, R"({"schemaVersion":1,"ownerId":"u1","migrationState":"verified","hostQualified":true,)"
                       R"("apiOrigin":"https://tamblor.com","generation":2,)"
                       R"("localSession":{"user":{"id":"u1","name":"N"},"session":{"userId":"u1","expiresAt":"x"}}})");
  // Asking a second time still gives 2, so a page can repeat the bootstrap call without moving the
  // generation on.
  EXPECT_EQ(fourth.call("main", "desktop_offline_bootstrap_v1").json()["generation"], 2);
}

// Each blob chunk call, on a run that has begun.
TEST(Migration, ChunkWritesAcceptResendsAndRefuseGapsConflictsAndBadDigests) {
  base_test::TempDir data;
  Launch l(data.path());
  ASSERT_TRUE(l.launch().ok());
  // Begin makes the run current and answers with its id as a JSON string. The id names the staging
  // folder and has to accompany every later call of the run.
  auto begun = l.call("offline-migration-source", "desktop_migration_begin",
                      Json{{"ownerId", "u1"}, {"localSession", session_of("u1")}});
  ASSERT_TRUE(begun.ok) << begun.text;
  const std::string run = begun.json();
  const fs::path blob = l.root() / "staging" / run / "blob-0.bin";
  // Without an explicit digest the helper sends the correct one for the bytes, so a row fails only
  // for the property it names. A successful call comes back as "<ok>", which lets one string
  // comparison cover both outcomes.
  auto append = [&](std::uint64_t offset, const std::string& bytes, std::optional<std::string> digest = {}) {
    return l.error("offline-migration-source", "desktop_migration_append",
                   Json{{"runId", run},
                        {"fileId", 0},
                        {"offset", offset},
                        {"bytes", bytes_json(bytes)},
                        {"sha256", digest.value_or(sha(bytes))}});
  };
  const std::string full(262'144, 'a');
  // The rows are steps on one blob file and not independent cases: each starts from the length the
  // row before it left, and length_after is the size expected once the row has run. Reordering or
  // removing a row changes what the later ones test.
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::string bytes;
    std::optional<std::string> digest;
    std::string answer;
    std::uint64_t length_after;
  };
  // The same digest in capitals. Its value is correct, so a refusal can only come from the
  // spelling: digests must be lower-case hex.
  std::string upper = sha("abc");
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // The file grows only twice: from 0 to 262'144 with the full chunk, then to 262'147 with "abc".
  // A resend of identical bytes is accepted without growing it. At offset 262'143 the first "a"
  // matches, but two bytes would end at 262'145, one past the end, so that is a conflict and not
  // an append. An offset greater than the current length is a gap, even by one byte.
  const std::vector<Case> cases = {
      {"too long", 0, std::string(262'145, 'a'), {}, "MIGRATION_CHUNK_INVALID", 0},
      {"gap into an absent file", 262'144, "b", {}, "MIGRATION_CHUNK_GAP", 0},
      {"empty chunk", 0, "", {}, "<ok>", 0},
      {"a full chunk", 0, full, {}, "<ok>", 262'144},
      {"the same again", 0, full, {}, "<ok>", 262'144},
      {"other bytes there", 0, std::string(262'144, 'b'), {}, "MIGRATION_CHUNK_CONFLICT", 262'144},
      {"matching, but past the end", 262'143, "aa", {}, "MIGRATION_CHUNK_CONFLICT", 262'144},
      {"upper-case digest", 262'144, "abc", upper, "MIGRATION_CHUNK_INVALID", 262'144},
      {"wrong digest", 262'144, "abc", sha("abd"), "MIGRATION_CHUNK_INVALID", 262'144},
      {"beyond the end", 262'145, "c", {}, "MIGRATION_CHUNK_GAP", 262'144},
      {"at the end", 262'144, "abc", {}, "<ok>", 262'147},
      {"empty inside", 5, "", {}, "<ok>", 262'147},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(append(c.offset, c.bytes, c.digest), c.answer);
    // A chunk refused as invalid before anything was written must not even create the file. Later
    // rows with the same answer expect a non-zero length, since the full chunk is on disk by then.
    if (c.answer == "MIGRATION_CHUNK_INVALID" && c.length_after == 0) {
      EXPECT_FALSE(fs::exists(blob));
    }
    if (fs::exists(blob)) {
      EXPECT_EQ(fs::file_size(blob), c.length_after);
    }
  }
  EXPECT_EQ(l.startup().progress.text, "正在保存已有文件…");
  // The id has the right form and the chunk is valid, an empty one with the matching digest, so
  // the unknown run is the only reason left for a refusal.
  EXPECT_EQ(l.error("offline-migration-source", "desktop_migration_append",
                    Json{{"runId", std::string(32, 'f')},
                         {"fileId", 0},
                         {"offset", 0},
                         {"bytes", Json::array()},
                         {"sha256", sha("")}}),
            "MIGRATION_GENERATION_CHANGED");
  // The caller is checked before the chunk.
  l.page("stranger", SOURCE_URL);
  // Offset 9 and digest "x" would be refused on their own account. Getting the caller's error
  // instead shows which check comes first.
  EXPECT_EQ(l.error("stranger", "desktop_migration_append",
                    Json{{"runId", run}, {"fileId", 0}, {"offset", 9}, {"bytes", Json::array()}, {"sha256", "x"}}),
            "MIGRATION_REQUIRES_COLD_START");
  // fileId 4294967295 is a file name like any other.
  EXPECT_EQ(
      l.error(
          "offline-migration-source", "desktop_migration_append",
          Json{{"runId", run}, {"fileId", 4294967295u}, {"offset", 0}, {"bytes", Json::array()}, {"sha256", sha("")}}),
      "<ok>");
  // An empty chunk at offset 0 is enough to create its file. The name uses the unsigned decimal
  // value, the largest that 32 bits hold; a signed conversion would have produced -1.
  EXPECT_TRUE(fs::exists(l.root() / "staging" / run / "blob-4294967295.bin"));
}

// All rows share one launch, and every accepted begin replaces pending.json, so the record read
// after an accepted row belongs to that row.
TEST(Migration, BeginChecksTheIdentityAndNeverStoresACredential) {
  base_test::TempDir data;
  Launch l(data.path());
  ASSERT_TRUE(l.launch().ok());
  // Called directly: a session this deep does not pass the page bridge's own reader.
  auto begin = [&](const std::string& owner, const Json& session) {
    auto source = *l.app.get_window("offline-migration-source");
    auto r = desktop_migration::desktop_migration_begin(l.app, source, owner, session);
    return r ? std::string("<ok>") : r.error();
  };
  // The loop wraps the leaf in 126 objects, and too_deep has 127. Inside the record two more
  // levels surround the value, the session and the record itself. The accepted row uses deep["d"],
  // which has 125: 125 + 2 = 127 levels. The refused row reaches 127 + 2 = 129.
  Json deep = "leaf";
  for (int i = 0; i < 126; ++i) deep = Json{{"d", deep}};
  Json too_deep = Json{{"d", deep}};
  // The session is taken by value, so every row edits its own copy of ok. Assigning through a JSON
  // pointer creates the missing objects on the way, which is how /extra/deeper/accessToken appears
  // in a session that has no "extra".
  auto with = [](Json s, const Json::json_pointer& at, Json v) {
    s[at] = std::move(v);
    return s;
  };
  const Json ok = session_of("u1");
  // Padding that makes the record exactly as long as the readers take once the import has
  // added its boot id, 29 bytes more than while exporting.
  const std::string id(32, '0');
  // Measures the imported record with an empty pad and takes what is left up to the limit; each
  // 'p' then adds exactly one byte, as it needs no escaping. The 29 bytes come from null (4)
  // becoming a quoted 32-character id (34), which is 30 more, and "exporting" becoming "imported",
  // which is one less.
  const std::size_t longest =
      desktop_migration::MAX_RECORD_BYTES -
      base::json::compact(
          desktop_migration::pending_json({id, "u1", BASE, with(ok, "/pad"_json_pointer, ""), "imported", id}))
          .size();
  struct Case {
    const char* what;
    std::string owner;
    Json session;
    bool accepted;
  };
  // Credentials are found by member name at any depth, through objects and arrays, and whatever
  // the value: a null token is refused as well. The name must match exactly, so "tokens" passes.
  // In the numeric id row the owner "1" would match if numbers were turned into text, so the type
  // is checked too. The two pad rows differ by a single byte.
  const std::vector<Case> cases = {
      {"empty owner", "", session_of(""), false},
      {"user id as a number", "1", Json{{"user", {{"id", 1}}}, {"session", {{"userId", "1"}}}}, false},
      {"another user", "u1", session_of("u2"), false},
      {"null token in the session", "u1", with(ok, "/session/token"_json_pointer, nullptr), false},
      {"a token elsewhere", "u1", with(ok, "/extra/deeper/accessToken"_json_pointer, "t"), false},
      {"a token in an array", "u1", with(ok, "/list"_json_pointer, Json::array({Json{{"token", 1}}})), false},
      {"too deep for the readers", "u1", with(ok, "/deep"_json_pointer, too_deep), false},
      {"as deep as the readers go", "u1", with(ok, "/deep"_json_pointer, deep["d"]), true},
      {"extra members", "u1", with(ok, "/tokens"_json_pointer, "not a credential name"), true},
      {"as long as the imported record may be", "u1", with(ok, "/pad"_json_pointer, std::string(longest, 'p')), true},
      {"too long once imported", "u1", with(ok, "/pad"_json_pointer, std::string(longest + 1, 'p')), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = begin(c.owner, c.session);
    if (c.accepted) {
      EXPECT_EQ(answer, "<ok>");
      // The readers take the record back.
      auto record = desktop_migration::parse_pending(read_file(l.root() / "pending.json"));
      EXPECT_TRUE(record.ok()) << (record.ok() ? "" : record.error());
    } else {
      EXPECT_EQ(answer, "MIGRATION_IDENTITY_INVALID");
    }
  }
  // An activated host never exports again, whatever the identity.
  write_file(l.root() / "activated.json", "");
  // An empty owner with a null session would be an invalid identity, so this answer shows that the
  // marker is checked first. The marker's mere presence counts; the file is empty.
  EXPECT_EQ(begin("", Json()), "MIGRATION_TARGET_ALREADY_ACTIVE");
}

// Blob and manifest are written straight into the staging folder and not sent through append, so
// the files can disagree in ways the chunk calls would have refused. Staging therefore has to find
// each fault by itself.
TEST(Migration, StagingChecksTheManifestAndEveryBlobOnDisk) {
  base_test::TempDir data;
  Launch l(data.path());
  ASSERT_TRUE(l.launch().ok());
  const std::string blob(10, 'z');
  // The edit is made before the manifest is turned into text, and the descriptor is computed from
  // that text. Size and digest of the manifest always match, so a refusal comes from its content.
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;  // of the manifest
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"as written", [](Json&) {}, "<ok>"},
      {"schemaVersion 1.0", [](Json& m) { m["schemaVersion"] = 1.0; }, "MIGRATION_MANIFEST_INVALID"},
      {"another owner", [](Json& m) { m["ownerId"] = "u2"; }, "MIGRATION_MANIFEST_INVALID"},
      {"owner key missing", [](Json& m) { m["localStorage"].erase("tamblor-local-tbthings:owner"); },
       "MIGRATION_MANIFEST_INVALID"},
      {"no messages table", [](Json& m) { m["tables"].erase(12); }, "MIGRATION_TABLE_MISSING"},
      {"an extra table",
       [](Json& m) {
         // Additional tables are let through, even one that consists of a name only, whereas
         // removing a required one is an error.
         m["tables"].push_back(Json{{"name", "more"}});
       },
       "<ok>"},
      {"blob id off", [](Json& m) { m["blobs"][0]["id"] = 1; }, "MIGRATION_BLOB_INVALID"},
      {"blob size off", [](Json& m) { m["blobs"][0]["size"] = 9; }, "MIGRATION_BLOB_SIZE"},
      {"no chunks", [](Json& m) { m["blobs"][0]["chunks"] = Json::array(); }, "MIGRATION_BLOB_INVALID"},
      {"chunk offset off", [](Json& m) { m["blobs"][0]["chunks"][0]["offset"] = 1; }, "MIGRATION_CHUNK_GAP"},
      {"chunk digest off", [](Json& m) { m["blobs"][0]["chunks"][0]["sha256"] = sha("no"); },
       "MIGRATION_CHUNK_INVALID"},
      {"chunk too short",
       [](Json& m) {
         // The digest is that of the blob's first four bytes, so the chunk itself is valid. Only
         // the total is wrong: the chunks cover 4 bytes of a blob of 10.
         m["blobs"][0]["chunks"][0]["size"] = 4;
         m["blobs"][0]["chunks"][0]["sha256"] = sha("zzzz");
       },
       "MIGRATION_BLOB_SIZE"},
      {"a blob not staged",
       [](Json& m) {
         // A well-formed second entry with the next id, but only blob-0.bin is written to disk, so
         // the check has to fail on the missing file.
         m["blobs"].push_back(m["blobs"][0]);
         m["blobs"][1]["id"] = 1;
       },
       "MIGRATION_BLOB_MISSING"},
      {"a lone surrogate", [](Json& m) { m["note"] = "\xED\xA0\x80"; }, "MIGRATION_MANIFEST_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row begins a new run with its own folder, so nothing staged by an earlier row can
    // satisfy a later one.
    auto begun = l.call("offline-migration-source", "desktop_migration_begin",
                        Json{{"ownerId", "u1"}, {"localSession", session_of("u1")}});
    ASSERT_TRUE(begun.ok) << begun.text;
    const std::string run = begun.json();
    const fs::path dir = l.root() / "staging" / run;
    write_file(dir / "blob-0.bin", blob);
    Json manifest = manifest_for("u1", {blob});
    c.edit(manifest);
    // The surrogate row puts bytes into the note that are not valid UTF-8, for which the default
    // strict dump throws. With the ignore handler they are dropped and the note is written as an
    // empty string.
    std::string text = manifest.dump(-1, ' ', false, Json::error_handler_t::ignore);
    if (std::string_view(c.what) == "a lone surrogate") {
      auto at = text.find("\"note\":\"");
      text = text.substr(0, at) + "\"note\":\"\\ud800\"" + text.substr(text.find('"', at + 8) + 1);
    }
    write_file(dir / "manifest.part", text);
    auto stage = [&](Json descriptor) {
      return l.error("offline-migration-source", "desktop_migration_stage",
                     Json{{"runId", run}, {"descriptor", std::move(descriptor)}});
    };
    // The descriptor may also come as an array, in the order size, digest. The repeated call below
    // uses the object form, with the members swapped and an unknown one added.
    EXPECT_EQ(stage(Json::array({text.size(), sha(text)})), c.answer);
    if (c.answer == "<ok>") {
      EXPECT_EQ(stage(Json{{"sha256", sha(text)}, {"size", text.size()}, {"extra", 1}}),
                "<ok>");  // again, from manifest.json
      // However the page wrote the descriptor, the stored file has size first, then sha256, and no
      // extra member.
      EXPECT_EQ(read_file(dir / "manifest-descriptor.json"),
                R"({"size":)" + std::to_string(text.size()) + R"(,"sha256":")" + sha(text) + "\"}");
    } else {
      EXPECT_TRUE(fs::exists(dir / "manifest.part"));  // nothing moved
      EXPECT_EQ(Json::parse(read_file(l.root() / "pending.json"))["phase"], "exporting");
    }
  }
  // The descriptor is checked before any file.
  auto begun = l.call("offline-migration-source", "desktop_migration_begin",
                      Json{{"ownerId", "u1"}, {"localSession", session_of("u1")}});
  const std::string run = begun.json();
  auto stage = [&](std::uint64_t size, std::string digest) {
    return l.error("offline-migration-source", "desktop_migration_stage",
                   Json{{"runId", run}, {"descriptor", {{"size", size}, {"sha256", digest}}}});
  };
  // The digest is right for an empty text, so it is the size 0 itself that is refused.
  EXPECT_EQ(stage(0, sha("")), "MIGRATION_MANIFEST_DESCRIPTOR_INVALID");
  EXPECT_EQ(stage(9'007'199'254'740'992ull, sha("")), "MIGRATION_MANIFEST_DESCRIPTOR_INVALID");
  // 2^53 - 1 is the largest size accepted, and 2^53 above is already invalid. This one passes the
  // descriptor check and fails only when the manifest is read, because no manifest.part has been
  // written for this run yet.
  EXPECT_EQ(stage(9'007'199'254'740'991ull, sha("")), "MIGRATION_READ_FAILED");
  EXPECT_EQ(stage(5, sha("").substr(1)), "MIGRATION_MANIFEST_DESCRIPTOR_INVALID");
  // Still 64 characters long, so unlike the 63-character digest above it is refused for its
  // capital letter.
  EXPECT_EQ(stage(5, "A" + sha("").substr(1)), "MIGRATION_MANIFEST_DESCRIPTOR_INVALID");
  write_file(l.root() / "staging" / run / "manifest.part", "{}");
  // A member given twice, as the page wrote it (a tree would keep the last value only),
  // though the descriptor is otherwise the staged file's.
  const std::string digest = "\"" + sha("{}") + "\"";
  // One repetition each of size, of sha256 and of a member that staging does not otherwise use. In
  // all three the last values are the right ones, 2 and the digest of "{}", so keeping the last
  // would let them through.
  for (const std::string& d : {R"({"size":2,"size":2,"sha256":)" + digest + "}",
                               R"({"size":2,"sha256":"x","sha256":)" + digest + "}",
                               R"({"size":2,"sha256":)" + digest + R"(,"n":1,"n":1})"}) {
    // Built as raw text because a Json object cannot hold the same member twice; the repetition
    // would be gone before the call was made.
    auto text = fw::ArgsText::make(R"({"runId":")" + run + R"(","descriptor":)" + d + "}");
    ASSERT_TRUE(text) << d;
    auto a = l.control()
                 .page_call("offline-migration-source", "desktop_migration_stage", *text)
                 .wait(l.app, std::chrono::seconds(10));
    ASSERT_TRUE(a) << d;
    EXPECT_FALSE(a->ok) << d;
    // rfind with position 0 tests for a prefix. The text is compared up to the opening backquote,
    // since the field name after it differs between the three inputs.
    EXPECT_EQ(a->text.rfind("invalid args `descriptor` for command `desktop_migration_stage`: duplicate field `", 0), 0u)
        << a->text;
  }
  EXPECT_EQ(Json::parse(read_file(l.root() / "pending.json"))["phase"], "exporting");
  EXPECT_EQ(stage(3, sha("{}")), "MIGRATION_MANIFEST_SIZE");
  // "{ " is two bytes long like the staged "{}", so the size agrees and only the digest can tell
  // them apart.
  EXPECT_EQ(stage(2, sha("{ ")), "MIGRATION_MANIFEST_HASH_MISMATCH");
}

TEST(Migration, ChunkReadsAreExactOrRefused) {
  // The run has to be staged by an earlier launch, because blobs are read by the target page,
  // which opens only when a launch finds a staged run.
  base_test::TempDir data;
  {
    Launch first(data.path());
    ASSERT_TRUE(first.launch().ok());
    export_run(first, "u1", {"0123456789"});
  }
  Launch l(data.path());
  ASSERT_TRUE(l.launch().ok());
  const std::string run = l.call("offline-migration-target", "desktop_migration_target_context").json()["runId"];
  // Returns the text of the answer whether it succeeded or not, so data and error codes can be
  // compared in the same way.
  auto read = [&](std::uint32_t file, std::uint64_t offset, std::uint64_t length) {
    auto a = l.call("offline-migration-target", "desktop_migration_read_chunk",
                    Json{{"runId", run}, {"fileId", file}, {"offset", offset}, {"length", length}});
    return a.text;
  };
  // '0' is byte 48, so offset 2 and length 3 give "234" as 50, 51, 52. The blob is 10 bytes long:
  // offset 10 with length 0 is the last valid read, while 8 + 3 = 11 is refused whole and not cut
  // to two bytes.
  EXPECT_EQ(read(0, 2, 3), "[50,51,52]");
  EXPECT_EQ(read(0, 10, 0), "[]");
  EXPECT_EQ(read(0, 11, 0), "MIGRATION_CHUNK_INVALID");
  EXPECT_EQ(read(0, 8, 3), "MIGRATION_CHUNK_INVALID");
  // Added in 64 bits, this offset and length wrap round to 1, which would look like a range inside
  // the blob. The bounds check must not rely on the plain sum.
  EXPECT_EQ(read(0, UINT64_MAX, 2), "MIGRATION_CHUNK_INVALID");
  EXPECT_EQ(read(0, 0, 262'145), "MIGRATION_CHUNK_INVALID");
  EXPECT_EQ(read(7, 0, 1), "MIGRATION_READ_FAILED");
  EXPECT_EQ(l.call("offline-migration-target", "desktop_migration_read_manifest_chunk",
                   Json{{"runId", run}, {"offset", 0}, {"length", 262'145}})
                .text,
            "MIGRATION_CHUNK_INVALID");
  // Only the target page of this launch may read, and no business window may exist.
  l.page("stranger", TARGET_URL);
  // The page has the right address, so it is the window label that gets it refused.
  EXPECT_EQ(l.error("stranger", "desktop_migration_read_chunk",
                    Json{{"runId", run}, {"fileId", 0}, {"offset", 0}, {"length", 1}}),
            "MIGRATION_CALLER_DENIED");
  l.page("main", LOCAL_PAGE);
  ASSERT_TRUE(l.app.get_window("main")->hide().ok());
  // The same target page could read a moment ago. A main window is enough to stop it, even a
  // hidden one.
  EXPECT_EQ(l.error("offline-migration-target", "desktop_migration_read_chunk",
                    Json{{"runId", run}, {"fileId", 0}, {"offset", 0}, {"length", 1}}),
            "MIGRATION_REQUIRES_COLD_START");
}

TEST(Migration, TheSourceAndTargetGatesReadThePageAddressExactly) {
  base_test::TempDir data;
  Launch l(data.path());
  ASSERT_TRUE(l.launch().ok());
  auto& control = l.control();
  struct Case {
    std::string label, url, answer;
  };
  // The address is compared as exact text. A trailing slash, an empty query or an empty fragment
  // is refused, although a looser comparison might treat them as the same page. The control window
  // gets a different error from the source window with a wrong address.
  const std::vector<Case> cases = {
      {"offline-migration-source", SOURCE_URL, "<ok>"},
      {"offline-migration-source", SOURCE_URL + "/", "MIGRATION_CALLER_DENIED"},
      {"offline-migration-source", SOURCE_URL + "?", "MIGRATION_CALLER_DENIED"},
      {"offline-migration-source", SOURCE_URL + "#", "MIGRATION_CALLER_DENIED"},
      {"offline-migration-source", "https://evil.example/desktop-migration", "MIGRATION_CALLER_DENIED"},
      {"offline-migration-control", "tamblor-migration://localhost/index.html", "MIGRATION_REQUIRES_COLD_START"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A label can belong to one window at a time, so the old window is destroyed and the loop
    // pumped before a page with the next address is opened under it.
    if (c.label == "offline-migration-source") {
      ASSERT_TRUE(l.app.get_window(c.label)->destroy().ok());
      l.app.loop().pump();
      l.page(c.label, c.url);
    }
    EXPECT_EQ(l.error(c.label, "desktop_migration_source_progress", Json{{"failed", false}}), c.answer);
  }
  EXPECT_EQ(l.startup().progress.text, "正在读取已有任务与文件…");
  (void)control;

  // The target gate, in a launch of its own.
  for (const auto& [label, url, answer] : std::vector<Case>{
           {"offline-migration-target", TARGET_URL, "MIGRATION_NOT_STAGED"},
           {"offline-migration-target", TARGET_URL + "?", "MIGRATION_CALLER_DENIED"},
           {"offline-migration-target", TARGET_URL + "#x", "MIGRATION_CALLER_DENIED"},
           {"offline-migration-target", "tamblor://localhost:1/migration-target.html", "MIGRATION_CALLER_DENIED"},
           {"main-impostor", TARGET_URL, "MIGRATION_CALLER_DENIED"},
       }) {
    SCOPED_TRACE(url);
    if (auto w = l.app.get_window(label)) (void)w->destroy();
    l.app.loop().pump();
    l.page(label, url);
    // In the first row MIGRATION_NOT_STAGED means that the caller was accepted: label and address
    // passed, and the call stopped only because no run is staged. The last row has the right
    // address under another label and is refused as a caller.
    EXPECT_EQ(l.error(label, "desktop_migration_target_context"), answer);
  }
}

}  // namespace
}  // namespace startup_test
