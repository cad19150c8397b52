// The command bridge through the test host: real HTTP on loopback, the real
// dispatcher and back end, settings in a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "build_commit.h"
#include "host_env.h"
#include "settings/store.h"
#include "sync/run.h"
#include "sync/state.h"

// Sends commands, page calls and events to a host server over loopback HTTP and checks the
// replies, the recorded side effects and the settings file. Most tests build their own HostEnv,
// call a command through env.invoke or a raw client, and then read env.host->recorded() or the
// event stream. An EventReader has to exist before the command whose event it awaits, because the
// host sends an event just to the listeners it has at that moment. The opener test runs real child
// processes, and the last test spawns the host's executable and talks to it through a pipe and
// HTTP.
extern char** environ;

namespace vk::test {
namespace {

TEST(HostCommands, AppInfoAnswersItsMembersInOrder) {
  HostEnv env;
  json reply = env.invoke("app_info");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  json info = reply["ok"];
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  // The envelope is parsed unordered; check the order on the raw text instead.
  auto raw =
      env.client()->Post("/invoke/app_info", httplib::Headers{{"X-Token", env.host->token()}}, "{}",
                         "application/json");
  ASSERT_TRUE(raw);
  // Each key has to be found further on than the one before. Zero works as the start because the
  // body opens with the envelope, so even the first key has a position above it.
  size_t last = 0;
  for (const char* key : {"version", "commit", "build", "platform", "settings_file", "log_dir"}) {
    // The quotes and the colon belong to the search text, so a value that happens to contain the
    // word "version" is not taken for the key.
    size_t at = raw->body.find(std::string("\"") + key + "\":");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key << " out of order in " << raw->body;
    last = at;
  }
  // The loop above finds six keys; a count of six in the parsed reply then rules out a seventh
  // member.
  EXPECT_EQ(keys.size(), 6u);
  EXPECT_EQ(info["version"], VK_VERSION);
  EXPECT_EQ(info["commit"], VK_COMMIT);
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["settings_file"], env.settings.string());
  EXPECT_EQ(info["log_dir"], (env.dir / "data" / "net.velmora-korrivane.client" / "logs").string());
}

TEST(HostCommands, NamesAreMatchedExactly) {
  HostEnv env;
  // Near misses: other case, one letter short, one character too many, and no name at all, which
  // the route still hands on as an empty command.
  for (const std::string name :
       {"App_Info", "app_info%20", "APP_INFO", "app_inf", "app_info_", ""}) {
    json reply = env.invoke(name);
    // The server decodes %20 before it matches the route, so the error text carries a trailing
    // space instead of the escape.
    std::string sent = name == "app_info%20" ? "app_info " : name;
    EXPECT_EQ(reply, json({{"err", "Command " + sent + " not found"}})) << name;
  }
  // The loop variable must stay a reference: the check compares addresses, so the lookup has to
  // return this very entry. Two entries of the same name would fail here, because a name can lead
  // to one of them at most.
  for (const auto& info : app::command_table()) {
    EXPECT_EQ(app::find_command(info.name), &info) << info.name;
  }
}

struct ArgCase {
  std::string command;
  // JSON text, not a json value, so that spellings such as 1.0 or 9223372036854775808 are written
  // in the case exactly as they are sent.
  std::string args;
  std::string error;  // the whole error text; empty: the reply must not be an argument error
};

// Compares the whole envelope, so a change of one word in the prefix, the type found or the type
// expected fails the case.
TEST(HostCommands, ArgumentErrorsHaveTheReadersTexts) {
  HostEnv env;
  const std::string olf = "invalid args `liveryId` for command `open_livery_folder`: ";
  const std::string of = "invalid args `kind` for command `open_folder`: ";
  // Shared by the cases with an unknown variant. The order of the names is part of the text, so
  // reordering the kinds in the back end shows up here.
  const std::string kinds =
      "one of `liveries`, `cars`, `ac_evo_liveries`, `ac_evo_cars`, `logs`, `settings`, `backups`";
  // "Invalid type" and "invalid value" are told apart: 1.0 is a floating point number and so of
  // the wrong type, while 9223372036854775808 is an integer just one above the largest i64 and so
  // a wrong value. In the same way -2 is an integer but no u64.
  const std::vector<ArgCase> cases = {
      {"open_livery_folder", R"({"liveryId": 1.0})",
       olf + "invalid type: floating point `1.0`, expected i64"},
      {"open_livery_folder", R"({"liveryId": 2.5e30})",
       olf + "invalid type: floating point `2.5e30`, expected i64"},
      {"open_livery_folder", R"({"liveryId": "5"})",
       olf + "invalid type: string \"5\", expected i64"},
      {"open_livery_folder", R"({"liveryId": 9223372036854775808})",
       olf + "invalid value: integer `9223372036854775808`, expected i64"},
      {"open_livery_folder", R"({"liveryId": null})", olf + "invalid type: null, expected i64"},
      {"open_livery_folder", R"({"liveryId": true})",
       olf + "invalid type: boolean `true`, expected i64"},
      {"open_livery_folder", R"({"id": 5})",
       olf + "command open_livery_folder missing required key liveryId"},
      {"open_livery_folder", "{}",
       olf + "command open_livery_folder missing required key liveryId"},
      {"start_sync", "{}",
       "invalid args `download` for command `start_sync`: command start_sync missing required key "
       "download"},
      {"start_sync", R"({"download": "true"})",
       "invalid args `download` for command `start_sync`: invalid type: string \"true\", expected "
       "a boolean"},
      {"mark_news_seen", R"({"publishedAt": 5})",
       "invalid args `publishedAt` for command `mark_news_seen`: invalid type: integer `5`, "
       "expected a string"},
      {"open_folder", R"({"kind": "Logs"})", of + "unknown variant `Logs`, expected " + kinds},
      {"open_folder", R"({"kind": "desktop"})",
       of + "unknown variant `desktop`, expected " + kinds},
      {"open_folder", R"({"kind": {"desktop": null}})",
       of + "unknown variant `desktop`, expected " + kinds},
      {"open_folder", R"({"kind": {"logs": 1}})", of + "invalid type: integer `1`, expected unit"},
      {"open_folder", R"({"kind": {}})", of + "invalid value: map, expected map with a single key"},
      {"open_folder", R"({"kind": {"logs": null, "cars": null}})",
       of + "invalid value: map, expected map with a single key"},
      {"open_folder", R"({"kind": ["logs"]})",
       of + "invalid type: sequence, expected string or map"},
      {"restore_backup", R"({"run": "x", "entries": [1, -2], "lock": false})",
       "invalid args `entries` for command `restore_backup`: invalid value: integer `-2`, expected "
       "u64"},
      {"restore_backup", R"({"run": "x", "entries": 3, "lock": false})",
       "invalid args `entries` for command `restore_backup`: invalid type: integer `3`, expected a "
       "sequence"},
      {"remove_liveries_without_dds", R"({"folders": ["a", 1], "includeForeign": false})",
       "invalid args `folders` for command `remove_liveries_without_dds`: invalid type: integer "
       "`1`, expected "
       "a string"},
      // Arguments are read in order: the first bad one is reported.
      {"generate_dds", R"({"force": 1})",
       "invalid args `liveryId` for command `generate_dds`: command generate_dds missing required "
       "key liveryId"},
      {"generate_dds", R"({"liveryId": 1, "force": 1})",
       "invalid args `force` for command `generate_dds`: invalid type: integer `1`, expected a "
       "boolean"},
      {"save_settings", R"({"settings": 5})",
       "invalid args `settings` for command `save_settings`: invalid type: integer `5`, expected "
       "struct Settings"},
  };
  for (const auto& c : cases) {
    json reply = env.invoke_raw(c.command, c.args);
    EXPECT_EQ(reply, json({{"err", c.error}})) << c.command << " " << c.args;
  }
}

// Both ids fit an i64, so they pass the argument reader and fail at the lookup. That is why the
// error is an object with a message key and not a text starting with "invalid args".
TEST(HostCommands, OpenLiveryFolderOfAnUnknownLivery) {
  HostEnv env;
  for (const char* args : {R"({"liveryId": -1})", R"({"liveryId": 9223372036854775807})"}) {
    EXPECT_EQ(env.invoke_raw("open_livery_folder", args),
              json::parse(R"({"err":{"key":"backend.error.unknownLivery"}})"))
        << args;
  }
  // The refusal has to come before the opener is reached, otherwise a path would be recorded.
  EXPECT_TRUE(env.host->recorded().opened_paths.empty());
}

TEST(HostCommands, OpenFolderTakesTheWordOrTheSingleMemberObject) {
  HostEnv env;
  // The nested braces build {"kind":{"logs":null}}, the object form of a variant; the two calls
  // after it use the plain word.
  EXPECT_EQ(env.invoke("open_folder", {{"kind", {{"logs", nullptr}}}}), json({{"ok", nullptr}}));
  EXPECT_EQ(env.invoke("open_folder", {{"kind", "settings"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(env.invoke("open_folder", {{"kind", "backups"}}), json({{"ok", nullptr}}));
  // recorded() hands out a copy, so it is taken after the three calls it has to show.
  auto rec = env.host->recorded();
  ASSERT_EQ(rec.opened_paths.size(), 3u);
  EXPECT_EQ(rec.opened_paths[0],
            (env.dir / "data" / "net.velmora-korrivane.client" / "logs").string());
  // The folder must exist once the command has answered, not merely be named; the backups folder
  // is checked the same way below.
  EXPECT_TRUE(std::filesystem::is_directory(rec.opened_paths[0]));
  // For "settings" the folder that holds the file is opened, not the file itself.
  EXPECT_EQ(rec.opened_paths[1], env.dir.path().string());
  EXPECT_EQ(rec.opened_paths[2], (env.dir / "backups").string());
  EXPECT_TRUE(std::filesystem::is_directory(env.dir / "backups"));
}

// The settings text given here names no documents folder, so the command has to report the folder
// as not found, and the opener must stay untouched.
TEST(HostCommands, OpenFolderOfAMissingAccFolderOpensNothing) {
  HostEnv env("api-url=http://127.0.0.1:1\n");
  json reply = env.invoke("open_folder", {{"kind", "liveries"}});
  ASSERT_TRUE(reply.contains("err")) << reply.dump();
  EXPECT_EQ(reply["err"]["key"], "backend.error.accFolderNotFound");
  EXPECT_TRUE(env.host->recorded().opened_paths.empty());
}

// Both folders are set to /elsewhere in the file, yet the reply must give the built-in places; for
// the backups that is a folder beside the settings file.
TEST(HostCommands, DefaultFoldersIgnoreTheSettings) {
  HostEnv env(
      "api-url=http://127.0.0.1:1\nbackup-folder=/elsewhere\nacc-documents-folder=/elsewhere/"
      "acc\n");
  json reply = env.invoke("default_folders");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"]["backups"], (env.dir / "backups").string());
  // The documents folder depends on the environment, so the test takes it from the reply, checks a
  // part of it and derives the expected liveries folder from it.
  std::string documents = reply["ok"]["documents"];
  EXPECT_NE(documents.find("Assetto Corsa Competizione"), std::string::npos);
  EXPECT_EQ(reply["ok"]["liveries"],
            (std::filesystem::path(documents) / "Customs" / "Liveries").string());
  // Asks just that the member is there; its value may differ between machines.
  EXPECT_TRUE(reply["ok"].contains("ac_evo"));
}

TEST(HostCommands, RestartIsRecordedAndAnsweredOnce) {
  HostEnv env;
  EXPECT_EQ(env.invoke("restart_app"), json({{"ok", nullptr}}));
  // The handle counts a restart and does nothing more, so the host is still there to answer and to
  // be asked for the count.
  EXPECT_EQ(env.host->recorded().restarts, 1);
}

// --- settings ---

TEST(HostSettings, SaveThenGetRoundTripsThroughTheFileAndNotifiesThePage) {
  HostEnv env;
  // Connected before the save: the host keeps no past events for a listener that comes later.
  EventReader events(env);
  ASSERT_TRUE(events.connected());
  json settings = env.invoke("get_settings")["ok"];
  ASSERT_TRUE(settings.is_object());
  // Blanks around the word and a capital letter: the save has to bring this to "debug", which the
  // reply shows below.
  settings["logLevel"] = "  Debug ";
  settings["liveryFolder"] = (env.dir / "liveries").string();
  settings["syncOnStart"] = true;
  json saved = env.invoke("save_settings", {{"settings", settings}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(saved["ok"]["logLevel"], "debug");
  EXPECT_EQ(saved["ok"]["liveryFolder"], (env.dir / "liveries").string());
  // The host runs inside the test process, so the log level it sets can be read here directly.
  EXPECT_EQ(log::max_level(), log::Level::Debug);

  json event = events.wait_for("settings:saved");
  ASSERT_FALSE(event.is_null());
  // The page gets the same settings in the event as the caller gets in the reply, already
  // normalised.
  EXPECT_EQ(event["payload"], saved["ok"]);

  // What the file holds now comes back, also after the record in memory was changed behind it.
  std::string file = read_file(env.settings);
  EXPECT_NE(file.find((env.dir / "liveries").string()), std::string::npos);
  // A second read has to agree with the reply of the save, so the normalised values are the ones
  // that were stored.
  json again = env.invoke("get_settings");
  EXPECT_EQ(again["ok"], saved["ok"]);
  EXPECT_NE(file.find("api-url=http://127.0.0.1:1"), std::string::npos)
      << "keys of the file survive";
}

TEST(HostSettings, RefusedSettingsLeaveFileAndLevelAlone) {
  HostEnv env("api-url=http://127.0.0.1:1\nlog-level=error\n");
  // The level belongs to the whole process and may still be "debug" from an earlier test, so it is
  // set here to give the last check a known start.
  log::set_max_level(log::Level::Error);
  const std::string before = read_file(env.settings);
  json settings = env.invoke("get_settings")["ok"];

  // First refusal: a text where a boolean belongs fails while the arguments are read, so the error
  // is a plain string with the reader's prefix.
  json wrong_type = settings;
  wrong_type["ddsOnly"] = "yes";
  json reply = env.invoke("save_settings", {{"settings", wrong_type}});
  ASSERT_TRUE(reply.contains("err")) << reply.dump();
  ASSERT_TRUE(reply["err"].is_string());
  EXPECT_EQ(reply["err"].get<std::string>().rfind(
                "invalid args `settings` for command `save_settings`: ", 0),
            0u);

  // Second refusal: the types are right, so the arguments pass and the store has to object, which
  // gives a message object.
  json line_break = settings;
  // The file keeps one key=value pair on a line, so a value with a line break in it would be read
  // back as a folder and a second key.
  line_break["liveryFolder"] = "C:\\x\r\napi-key=stolen";
  // Valid by itself and sent along with the bad folder: if the save were applied member by member,
  // the level would change and the last check would fail.
  line_break["logLevel"] = "trace";
  reply = env.invoke("save_settings", {{"settings", line_break}});
  ASSERT_TRUE(reply.contains("err")) << reply.dump();
  EXPECT_TRUE(reply["err"].is_object()) << "refused by the store, as a message";

  // The whole text is compared after both refusals, so even a rewrite of the file with the same
  // settings in another layout would fail.
  EXPECT_EQ(read_file(env.settings), before);
  EXPECT_EQ(log::max_level(), log::Level::Error);
}

TEST(HostSettings, MarkNewsSeenStoresAndNotifies) {
  HostEnv env;
  EventReader events(env);
  // The time is sent with a blank on either side; the reply, the event and the file must hold it
  // trimmed.
  json reply = env.invoke("mark_news_seen", {{"publishedAt", " 2025-01-02T03:04:05Z "}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"]["newsSeenAt"], "2025-01-02T03:04:05Z");
  json event = events.wait_for("settings:saved");
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event["payload"]["newsSeenAt"], "2025-01-02T03:04:05Z");
  EXPECT_NE(read_file(env.settings).find("2025-01-02T03:04:05Z"), std::string::npos);
}

// --- app_ready ---

TEST(HostReady, WithoutAKeyNothingStartsAndTheFlagStaysSet) {
  // The default settings of HostEnv are used, without an API key, so app_ready has to answer
  // normally and leave the sync alone.
  HostEnv env;
  EXPECT_EQ(env.invoke("app_ready"), json({{"ok", nullptr}}));
  // The flag is set by the call even though no run started.
  EXPECT_TRUE(env.host->state().ready.load());
  auto snap = snapshot_sync_state(*env.host->state().sync_state);
  EXPECT_FALSE(snap.process.running);
  // An empty log shows that no run came and went between the call and the snapshot, which "not
  // running" alone could not tell.
  EXPECT_TRUE(snap.log.empty());
}

// The service address is a closed port, so the run ends quickly by itself; the test is about how
// often a run starts, not about its result.
TEST(HostReady, WithAKeyOnlyTheFirstCallStartsARun) {
  HostEnv env("api-url=http://127.0.0.1:1\napi-key=test-key\n");
  EventReader events(env);
  auto cli = env.client();
  httplib::Headers token{{"X-Token", env.host->token()}};
  // Events arrive in the order they were sent, so a marker sent after a run has ended comes
  // after every event of that run.
  auto mark = [&](const std::string& name) {
    // The marker passes through the same channel and queue as the events of a run, which is what
    // makes its place in the stream meaningful.
    ASSERT_TRUE(cli->Post(("/_emit/" + name).c_str(), token, "", "application/json"));
    ASSERT_FALSE(events.wait_for(name).is_null());
  };

  EXPECT_EQ(env.invoke("app_ready"), json({{"ok", nullptr}}));
  ASSERT_FALSE(events.wait_for("sync:process").is_null()) << "the first call starts a run";
  // Blocks until the run is over, so the snapshot that follows holds its final state and complete
  // log.
  wait_for_sync_run(*env.host->state().sync_state);
  auto first = snapshot_sync_state(*env.host->state().sync_state);
  EXPECT_FALSE(first.process.running);
  EXPECT_EQ(first.process.name, "check") << "no sync switch, no syncOnStart: a check run";
  mark("test:first");
  // Counted after the first marker came back, so it covers the events of the first run and the
  // marker itself.
  size_t seen = events.events().size();

  EXPECT_EQ(env.invoke("app_ready"), json({{"ok", nullptr}}));
  wait_for_sync_run(*env.host->state().sync_state);
  mark("test:second");
  auto got = events.events();
  // The one additional event is the second marker. With 12 events seen before, 13 are expected; a
  // second run would add its own events ahead of the marker.
  ASSERT_EQ(got.size(), seen + 1) << "the second call sends nothing: " << got.back().dump();
  auto second = snapshot_sync_state(*env.host->state().sync_state);
  EXPECT_EQ(second.log.size(), first.log.size());
  // An unchanged end time rules out a second run that happened to log just as many lines as the
  // first.
  EXPECT_EQ(second.process.finished_at, first.process.finished_at);
  EXPECT_TRUE(env.host->recorded().exits.empty());
}

// --- the guard ---

struct GuardCase {
  // Names the case in the failure message, since the loop's checks share the same lines.
  std::string what;
  std::string method;
  std::string path;
  // A Host entry here replaces the one the client would fill in by itself.
  httplib::Headers headers;
  int status;
};

TEST(HostGuard, RequestsNeedTheTokenAndTheHostsOwnOrigin) {
  HostEnv env;
  const std::string token = env.host->token();
  // The port is chosen when the host starts, so the accepted Host and Origin values are put
  // together at run time.
  const std::string self = "http://127.0.0.1:" + std::to_string(env.host->port());
  const std::string host_header = "127.0.0.1:" + std::to_string(env.host->port());
  // The refused requests come first, then the accepted ones. Several are pairs that differ in one
  // thing: the token in the query or the cookie is enough for a GET of the page, and the same
  // token in the same place is refused for a POST.
  const std::vector<GuardCase> cases = {
      {"no token", "POST", "/invoke/app_info", {}, 403},
      {"wrong token", "POST", "/invoke/app_info", {{"X-Token", token + "0"}}, 403},
      {"empty token", "POST", "/invoke/app_info", {{"X-Token", ""}}, 403},
      {"token only in the query of a POST", "POST", "/invoke/app_info?token=" + token, {}, 403},
      {"cookie on a POST", "POST", "/invoke/app_info", {{"Cookie", "vk_host_token=" + token}}, 403},
      {"other origin",
       "POST",
       "/invoke/app_info",
       {{"X-Token", token}, {"Origin", "http://evil.example"}},
       403},
      {"null origin", "POST", "/invoke/app_info", {{"X-Token", token}, {"Origin", "null"}}, 403},
      {"other port",
       "POST",
       "/invoke/app_info",
       {{"X-Token", token}, {"Origin", "http://127.0.0.1:1"}},
       403},
      {"rebound host name",
       "POST",
       "/invoke/app_info",
       {{"X-Token", token}, {"Host", "evil.example"}},
       403},
      {"emit without token", "POST", "/_emit/garage:changed", {}, 403},
      {"events without token", "GET", "/events", {}, 403},
      {"page without token", "GET", "/", {}, 403},
      {"asset without token", "GET", "/index.html", {}, 403},
      {"recorded without token", "GET", "/_recorded", {}, 403},
      {"own origin", "POST", "/invoke/app_info", {{"X-Token", token}, {"Origin", self}}, 200},
      {"no origin", "POST", "/invoke/app_info", {{"X-Token", token}}, 200},
      {"localhost",
       "POST",
       "/invoke/app_info",
       {{"X-Token", token}, {"Host", "localhost:" + std::to_string(env.host->port())}},
       200},
      {"page with the token in the query", "GET", "/?token=" + token, {}, 200},
      {"page with the cookie", "GET", "/", {{"Cookie", "a=b; vk_host_token=" + token}}, 200},
      {"page with the header", "GET", "/", {{"X-Token", token}, {"Host", host_header}}, 200},
  };
  for (const auto& c : cases) {
    // A new client for each case, so no connection or default carries over from the case before.
    auto cli = env.client();
    httplib::Result res = c.method == "GET"
                              ? cli->Get(c.path.c_str(), c.headers)
                              : cli->Post(c.path.c_str(), c.headers, "{}", "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    // A refusal must not carry a command's answer: the status alone would not show that the
    // command had been run and its reply sent along.
    if (c.status == 403) {
      EXPECT_EQ(res->body.find("\"ok\""), std::string::npos) << c.what;
    }
  }
}

TEST(HostGuard, FirstPageLoadSetsTheCookieAndCarriesTheHostBridge) {
  HostEnv env;
  auto cli = env.client();
  // The token in the query is how a browser gets in the first time; the reply has to hand it the
  // cookie for what it loads next.
  auto res = cli->Get(("/?token=" + env.host->token()).c_str());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  std::string cookie = res->get_header_value("Set-Cookie");
  // The cookie has to start with the name and the full token, directly followed by its attributes.
  EXPECT_EQ(cookie.rfind("vk_host_token=" + env.host->token() + ";", 0), 0u);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(res->body.find("<script src=\"/__host/bridge.js\"></script>"), std::string::npos);
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'self'"),
            std::string::npos);

  // The client keeps no cookies, so the test sends the one it was given by hand, as a browser
  // would when the page asks for the script.
  auto bridge = cli->Get("/__host/bridge.js",
                         httplib::Headers{{"Cookie", "vk_host_token=" + env.host->token()}});
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->status, 200);
  // The script holds the token as a quoted JSON string, which shows that the placeholder was
  // filled in.
  EXPECT_NE(bridge->body.find("\"" + env.host->token() + "\""), std::string::npos);
  EXPECT_NE(bridge->body.find("window.__velmora"), std::string::npos);
}

// --- events and recording ---

TEST(HostEvents, EmittedEventsReachEveryListenerInOrder) {
  HostEnv env;
  // Two listeners, because each has its own queue in the host: both must get every event, not
  // share them out.
  EventReader a(env);
  EventReader b(env);
  auto cli = env.client();
  httplib::Headers headers{{"X-Token", env.host->token()}};
  for (int i = 0; i < 5; ++i) {
    auto res = cli->Post("/_emit/sync:log", headers, "{\"n\":" + std::to_string(i) + "}",
                         "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  // Sent with an empty body, which stands for a null payload. It also marks the end: once a
  // listener has it, the five events before it have arrived.
  auto res = cli->Post("/_emit/garage:changed", headers, "", "application/json");
  ASSERT_TRUE(res);
  // Text that is not JSON has to be answered with 400.
  auto bad = cli->Post("/_emit/sync:log", headers, "{not json", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  for (EventReader* r : {&a, &b}) {
    ASSERT_FALSE(r->wait_for("garage:changed").is_null());
    auto got = r->events();
    // Five sync:log events and one garage:changed; their payloads must count 0 to 4 in the order
    // they were posted.
    ASSERT_EQ(got.size(), 6u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(got[i]["event"], "sync:log");
      EXPECT_EQ(got[i]["payload"]["n"], i);
    }
    EXPECT_TRUE(got[5]["payload"].is_null());
  }
}

TEST(HostEvents, PageOpenerAndDialogsAreRecorded) {
  HostEnv env;
  auto cli = env.client();
  httplib::Headers headers{{"X-Token", env.host->token()}};
  auto opened = cli->Post("/_page/open_url", headers, R"({"url":"https://example.com/x"})",
                          "application/json");
  ASSERT_TRUE(opened);
  EXPECT_EQ(json::parse(opened->body), json({{"ok", nullptr}}));
  // The link is refused for its scheme. It is not recorded either, so opened_urls holds a single
  // entry below.
  auto refused =
      cli->Post("/_page/open_url", headers, R"({"url":"file:///etc/passwd"})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(json::parse(refused->body).contains("err"));

  // Queues one answer for two dialogs. The body has to be JSON, hence the quotes inside the
  // string.
  ASSERT_TRUE(cli->Post("/_dialog_answer", headers, "\"/tmp/chosen\"", "application/json"));
  auto first = cli->Post("/_page/dialog", headers,
                         R"({"mode":"open","options":{"directory":true}})", "application/json");
  auto second =
      cli->Post("/_page/dialog", headers, R"({"mode":"save","options":{}})", "application/json");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(json::parse(first->body), json({{"ok", "/tmp/chosen"}}));
  // The queue is empty by now, so the second dialog is answered with null.
  EXPECT_EQ(json::parse(second->body), json({{"ok", nullptr}}));

  auto rec = cli->Get("/_recorded", headers);
  ASSERT_TRUE(rec);
  json r = json::parse(rec->body);
  EXPECT_EQ(r["opened_urls"], json({"https://example.com/x"}));
  // Both dialogs are recorded, the unanswered one too, in the order they were asked for.
  ASSERT_EQ(r["dialogs"].size(), 2u);
  EXPECT_EQ(r["dialogs"][0]["mode"], "open");
  EXPECT_EQ(r["dialogs"][1]["mode"], "save");
}

// --- the opener ---

// The descriptors a process holds, by number.
std::vector<std::string> open_descriptors(long pid) {
  std::vector<std::string> fds;
  // With an error code the iterator starts at its end when the folder cannot be opened, so a
  // process that is gone gives an empty list and no exception.
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    fds.push_back(e.path().filename().string());
  // Sorted as text, so "10" comes before "2"; that is enough for a comparison with "0", "1", "2".
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Whether a process has run `program` (its exec is done).
bool runs(long pid, const std::string& program) {
  std::error_code ec;
  // While a script runs, this link names its shell; it changes to the program when the script's
  // exec is done. The error code covers a process that has ended.
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && exe.filename() == program;
}

// The process ids an opener script wrote, one a line.
std::vector<long> recorded_pids(const std::filesystem::path& file) {
  std::vector<long> pids;
  std::error_code ec;
  // No file yet means that no opener has got as far as its first line.
  if (!std::filesystem::exists(file, ec)) return pids;
  std::string text = read_file(file);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without its line break is still being written, so it is left for the next poll.
    if (end == std::string::npos) break;
    pids.push_back(std::stol(text.substr(at, end - at)));
    at = end + 1;
  }
  return pids;
}

// Polls a condition every 20 ms until it holds or the limit has passed. The condition is tried
// before the clock is read, so it runs at least once, even with a limit of zero.
template <class F>
bool within(std::chrono::milliseconds limit, F ready) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// An opener that stays in the foreground (as xdg-open does when the handler runs in it),
// clicked five times: the commands go on being served meanwhile, each opener sees only
// the standard streams of all our descriptors, every click is answered as opened, and an
// opener that ends is collected (no zombie).
TEST(HostOpener, AHangingOpenerHoldsUpNoCommandAndInheritsNoDescriptor) {
  using namespace std::chrono_literals;
  HostEnv env;
  const std::filesystem::path opener = env.dir / "hanging-opener";
  const std::filesystem::path pid_file = env.dir / "hanging-opener.pids";
  // The shell writes its own process id beside the script and then turns into sleep by exec, which
  // keeps the id. The ids in the file are therefore those of the sleeping programs.
  write_file(opener, "#!/bin/sh\necho $$ >> \"$0.pids\"\nexec sleep 30\n");
  // The host runs the file as a program, so it needs the execute permission that a newly written
  // file lacks.
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  auto cli = env.client();
  httplib::Headers headers{{"X-Token", env.host->token()}};
  ASSERT_TRUE(cli->Post("/_opener", headers, json(opener.string()).dump(), "application/json"));

  constexpr int kClicks = 5;
  std::vector<std::future<json>> clicks;
  for (int i = 0; i < kClicks; ++i) {
    // One thread for each click, because invoke blocks until the reply is there; a plain loop
    // would never have several openers at once.
    clicks.push_back(std::async(std::launch::async, [&env] {
      return env.invoke("open_folder", {{"kind", "settings"}});
    }));
  }
  // The measurement below means something only when an opener is already hanging.
  ASSERT_TRUE(within(10s, [&] { return !recorded_pids(pid_file).empty(); }));

  const auto asked = std::chrono::steady_clock::now();
  json info = env.invoke("app_info");
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(info.contains("ok")) << info.dump();
  // The openers sleep for 30 s, so a command that had to wait for one would go far beyond this
  // limit.
  EXPECT_LT(took, 500ms) << "app_info took "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms beside a hanging opener";

  // Ids are appended to the file, so five lines mean that each click has started an opener of its
  // own.
  ASSERT_TRUE(within(20s, [&] { return recorded_pids(pid_file).size() == kClicks; }));
  const std::vector<long> pids = recorded_pids(pid_file);
  for (long pid : pids) {
    ASSERT_TRUE(within(5s, [&] { return runs(pid, "sleep"); })) << pid;
    // Just after its exec the program's loader still has its libraries open; a
    // descriptor it inherited would stay for good.
    const std::vector<std::string> standard{"0", "1", "2"};
    // The result is dropped on purpose: the comparison after it repeats the check and prints the
    // actual list when it fails.
    within(5s, [&] { return open_descriptors(pid) == standard; });
    EXPECT_EQ(open_descriptors(pid), standard) << pid;
  }

  // Still running when its time was up: the folder counts as opened.
  for (auto& click : clicks) {
    // Waiting with a limit first makes a click that never returns a failed check rather than an
    // endless get().
    ASSERT_EQ(click.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(click.get(), json({{"ok", nullptr}}));
  }
  for (long pid : pids) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // A child that has ended keeps its /proc entry until its parent waits for it, so the entry
    // going away shows that the host has collected it.
    EXPECT_TRUE(
        within(2s, [&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }))
        << "the ended opener " << pid << " was not collected";
  }
}

// --- every command ---

// Arguments of the right shape for each command, pointing at nothing of the user's.
json sample_args(std::string_view name, const std::filesystem::path& dir) {
  // Built once and shared by the calls; the keys are string literals, so the views stay valid.
  static const std::map<std::string_view, json> args = {
      {"open_folder", {{"kind", "settings"}}},
      {"save_settings", {{"settings", json::object()}}},
      {"mark_news_seen", {{"publishedAt", "2025-01-01T00:00:00Z"}}},
      {"open_livery_folder", {{"liveryId", 1}}},
      {"start_sync", {{"download", false}}},
      {"generate_dds", {{"liveryId", 1}, {"force", false}}},
      {"find_liveries_without_dds", {{"includeForeign", false}}},
      {"remove_liveries_without_dds", {{"folders", json::array()}, {"includeForeign", false}}},
      {"install_car_file", {{"liveryId", 1}, {"name", "car.json"}, {"force", false}}},
      {"remove_car_file", {{"name", "car.json"}, {"game", "acc"}, {"force", false}}},
      {"set_livery_lock", {{"liveryId", 1}, {"locked", true}}},
      {"restore_backup",
       {{"run", "2020-01-01_00-00-00"}, {"entries", json::array()}, {"lock", false}}},
      {"livery_thumbnail", {{"folder", "none"}}},
      {"saved_car_preview", {{"name", "none"}}},
      {"link_ac_evo_livery", {{"liveryId", 1}, {"savedCar", "none"}}},
      {"create_ac_evo_livery_copy", {{"liveryId", 1}, {"guid", "none"}, {"shareTextures", false}}},
      {"remove_ac_evo_livery_copy", {{"liveryId", 1}, {"folder", "none"}}},
  };
  // Kept out of the map because its path depends on the folder of this call, while the map is
  // filled just once.
  if (name == "export_ac_evo_diagnostics") return {{"path", (dir / "diagnostics.zip").string()}};
  auto it = args.find(name);
  // A command without an entry gets an empty object. One that has required arguments then fails
  // the "invalid args" check of the test, so a new command of that kind needs an entry here.
  return it == args.end() ? json::object() : it->second;
}

// The service is a closed port, so the update and installer commands fail before they could
// replace or leave anything; opener, restart and exit are only recorded.
TEST(HostCommands, EveryCommandIsReachableAndListsWhatIsNotBuiltYet) {
  HostEnv env;
  std::vector<std::string> missing;
  // Walks the dispatcher's own table, so a new command is covered as soon as it is listed there.
  for (const auto& info : app::command_table()) {
    json reply = env.invoke(std::string(info.name), sample_args(info.name, env.dir.path()));
    // Each reply is an envelope with exactly one member, either "ok" or "err".
    ASSERT_TRUE(reply.is_object() && reply.size() == 1 &&
                (reply.contains("ok") || reply.contains("err")))
        << info.name << ": " << reply.dump();
    if (reply.contains("err")) {
      // An error is fine here, since the arguments point at nothing real, but an argument error
      // means that sample_args no longer fits the command.
      ASSERT_FALSE(reply["err"].is_string() &&
                   reply["err"].get<std::string>().rfind("invalid args", 0) == 0)
          << info.name << ": " << reply.dump();
      const json& err = reply["err"];
      // A command that is not built answers with a raw message of this wording; other errors show
      // that the command was reached and are not collected.
      if (err.is_object() && err.value("key", "") == "backend.raw" &&
          err["params"].value("text", "").find("is not available in this build") !=
              std::string::npos)
        missing.push_back(std::string(info.name));
    }
  }
  // Every command is built.
  for (const char* built :
       {"get_garage", "get_saved_cars", "livery_thumbnail", "saved_car_preview",
        "ac_evo_log_sessions", "export_ac_evo_diagnostics", "link_ac_evo_livery",
        "create_ac_evo_livery_copy", "remove_ac_evo_livery_copy"})
    EXPECT_EQ(std::count(missing.begin(), missing.end(), built), 0) << built;
  std::string list;
  for (const auto& m : missing) list += "  " + m + "\n";
  // The list is only reported, here and as a test property; a name in it fails the test just when
  // the loop above also asks for it.
  std::printf("Commands not available in this build (%zu of 36):\n%s", missing.size(),
              list.c_str());
  RecordProperty("not_available", list);
}

// The executable: the address with the token first on standard output, the settings of the
// working folder, a clean end on SIGTERM.
TEST(HostExecutable, PrintsItsAddressAndUsesTheWorkingFoldersSettings) {
  TempDir dir;
  // Comes before the spawn, because the child is given this process's environment as it is at that
  // moment.
  isolate_environment(dir.path());
  write_file(dir / "settings.ini", "api-url=http://127.0.0.1:1\nnews-seen-at=marker-2024\n");
  // The pipe takes the child's standard output: the child writes to out[1] and the test reads from
  // out[0].
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The actions run in the child before the program is loaded, so the path of the executable has
  // to be absolute to be found from the new folder.
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  std::string exe = VK_TEST_HOST_EXE;
  // An argument the host does not know: it must be reported and skipped, not end the program.
  std::string bogus = "--bogus";
  char* argv[] = {exe.data(), bogus.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copy of the write end. With this one left open, the last read loop would
  // never see the end of the output.
  close(out[1]);
  // Read one byte at a time up to the line break, so that whatever the host prints later stays in
  // the pipe for the end of the test.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);

  const std::string prefix = "http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  size_t q = line.find("/?token=");
  ASSERT_NE(q, std::string::npos) << line;
  int port = std::stoi(line.substr(prefix.size(), q - prefix.size()));
  // Skips the eight characters of "/?token=".
  std::string token = line.substr(q + 8);
  // 24 random bytes, each written as two hex digits.
  EXPECT_EQ(token.size(), 48u);

  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Post("/invoke/get_settings", httplib::Headers{{"X-Token", token}}, "{}",
                      "application/json");
  ASSERT_TRUE(res);
  // The marker stands only in the file written above, so finding it shows that the host read the
  // settings of its working folder.
  EXPECT_EQ(json::parse(res->body)["ok"]["newsSeenAt"], "marker-2024");
  auto info =
      cli.Post("/invoke/app_info", httplib::Headers{{"X-Token", token}}, "{}", "application/json");
  ASSERT_TRUE(info);
  // Compared with the resolved path, because the working folder reported by the system has links
  // resolved while the name of the temporary folder may contain some.
  EXPECT_EQ(json::parse(info->body)["ok"]["settings_file"],
            std::filesystem::canonical(dir / "settings.ini").string());
  auto page = cli.Get(("/?token=" + token).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WIFEXITED tells a program that handled the signal and returned 0 from one that the signal
  // killed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string rest;
  // Reads to the end of the stream, which is there because the child has ended and this process
  // closed its write end.
  ssize_t n;
  char buf[4096];
  while ((n = read(out[0], buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(n));
  close(out[0]);
  EXPECT_NE(rest.find("Ignoring unknown argument --bogus"), std::string::npos) << rest;
}

}  // namespace
}  // namespace vk::test
