// dovetun-tunnels' list, add, edit, delete and set-auto-connect, run as the program on a
// configuration folder of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "desktop/store/config_manager.h"
#include "tests/desktop/headless/tunnels_program.h"

namespace dovetun::testing {
namespace {

namespace fs = std::filesystem;

// A folder of its own per test; the test process uses the same folders, so it can read the keys
// the program stored with the store itself.
class TunnelsCommandsTest : public ::testing::Test {
 protected:
  // The variables set here serve the test process itself, where stored() opens a ConfigManager;
  // the program gets the same folders from TunnelsProgram, which builds its environment from home.
  // mkdtemp replaces the X's in pattern in place, so home may be taken from it only after the
  // call.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tunnels-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home = pattern;
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    // The session bus is found through these two variables. Without them the store in this process
    // looks for keys where the program does, in the files under home, and not in the keyring of
    // whoever runs the tests.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    configPath = home / "config" / "dovetun-client" / "config.json";
  }
  void TearDown() override { fs::remove_all(home); }

  // Replaces the whole file, creating its folder first because no earlier run may have done so.
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next run starts.
  void writeConfig(const std::string& text) {
    fs::create_directories(configPath.parent_path());
    std::ofstream(configPath, std::ios::binary) << text;
  }

  // The records as the store loads them, with their plain keys.
  std::vector<ProxyConfig> stored() {
    // A new store for each call reads what the program left on disk, never something remembered
    // from an earlier check.
    ConfigManager store(configPath.string());
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to return
    // one.
    EXPECT_TRUE(store.Load().has_value());
    // The key as the file holds it is the store's own business; the plain key is compared.
    for (ProxyConfig& config : store.Configs) config.ProtectedAuth.clear();
    return store.Configs;
  }

  // Each call is a process of its own that has ended when this returns, so steps of a test reach
  // each other only through the files under home. Without input, a command that reads standard
  // input meets its end at once.
  TunnelsProgram::Ended run(const std::vector<std::string>& arguments,
                            const std::string& input = "") {
    return RunToEnd(home, arguments, input);
  }

  fs::path home;
  fs::path configPath;
};

// Builds a record with the indentation and member order that list --json prints, so tests can
// compare whole texts. Nothing is escaped: name and auth must already be valid inside a JSON
// string. errorLine is a complete member line with its indentation but no comma, since the comma
// before it is added here.
std::string record(const std::string& id, const std::string& name, const std::string& auth,
                   bool autoStart, const std::string& errorLine = "") {
  return "  {\n    \"id\": \"" + id + "\",\n    \"name\": \"" + name +
         "\",\n    \"server_addr\": \"1.2.3.4:7000\",\n    \"tunnel_addr\": \"7001\",\n"
         "    \"local_addr\": \"127.0.0.1:8080\",\n    \"subdomain\": \"myapp\",\n"
         "    \"proto\": \"tcp\",\n    \"proxy_port\": \"18080\",\n    \"auth\": \"" +
         auth + "\",\n    \"auto_start\": " + (autoStart ? "true" : "false") +
         ",\n    \"status\": \"stopped\"" + (errorLine.empty() ? "" : ",\n" + errorLine) + "\n  }";
}

TEST_F(TunnelsCommandsTest, ListsAsATableAndAsTheFilesFormWithoutKeys) {
  // No file has been written yet: a missing configuration file counts as an empty list and
  // succeeds.
  TunnelsProgram::Ended empty = run({"list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "no configurations in " + configPath.string() + "\n");
  EXPECT_EQ(run({"list", "--json"}).out, "[]\n");

  // A hand-edited file: plain keys, a wide name, an error text and a line end in a name.
  std::string first = record("0123456789abcdef", "开发服务器", "hand-key-1", true,
                             "    \"error_msg\": \"server rejected registration\"");
  // The doubled backslash puts the two characters \n in the file, which JSON reads as a line end.
  // The table prints it as a question mark, so that a record stays on one row.
  std::string second = record("fedcba9876543210", "two\\nlines", "hand-key-2", false);
  writeConfig("[\n" + first + ",\n" + second + "\n]");

  TunnelsProgram::Ended table = run({"list"});
  EXPECT_EQ(table.status, 0) << table.err;
  // Columns are padded by the width on screen, not by bytes or characters. The five wide
  // characters take 10 cells and get 2 spaces, "two?lines" takes 9 and gets 3, and both reach the
  // 12 cells of the heading's first column.
  EXPECT_EQ(
      table.out,
      "NAME        ID                SERVER        LOCAL           PROTO  PUBLIC  "
      "AUTO-CONNECT  RECONNECT\n"
      "开发服务器  0123456789abcdef  1.2.3.4:7000  127.0.0.1:8080  tcp    18080   yes           "
      "no\n"
      "two?lines   fedcba9876543210  1.2.3.4:7000  127.0.0.1:8080  tcp    18080   no            "
      "no\n");

  TunnelsProgram::Ended json = run({"list", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  // The expected JSON is the file's own text plus a final line end, so order, escapes and the
  // error text have to survive the round trip.
  std::string withoutKeys = "[\n" + first + ",\n" + second + "\n]\n";
  // Takes out each auth line together with its comma and line end, which leaves valid JSON because
  // auth is never the last member of a record.
  withoutKeys = std::regex_replace(withoutKeys, std::regex("    \"auth\": \"[^\"]*\",\n"), "");
  EXPECT_EQ(json.out, withoutKeys);
  // "hand-key" is the common start of both keys, so one search per stream covers the two records.
  for (const std::string& output : {table.out, table.err, json.out, json.err}) {
    EXPECT_EQ(output.find("hand-key"), std::string::npos) << output;
  }
}

TEST_F(TunnelsCommandsTest, AddEditSetAutoConnectAndDelete) {
  TunnelsProgram::Ended added =
      run({"add", "--name", "web", "--server-addr", "1.2.3.4:7000", "--local-addr",
           "127.0.0.1:8080", "--subdomain", "myapp", "--auth"},
          "s3cret\n");
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_TRUE(std::regex_match(added.out, std::regex("[0-9a-f]{16}\n"))) << added.out;
  std::string id = added.out.substr(0, 16);

  // The dialog's defaults for what no option gives; the key is stored protected.
  std::vector<ProxyConfig> configs = stored();
  ASSERT_EQ(configs.size(), 1u);
  ProxyConfig expected{.ID = id,
                       .Name = "web",
                       .ServerAddr = "1.2.3.4:7000",
                       .TunnelAddr = "7001",
                       .LocalAddr = "127.0.0.1:8080",
                       .Subdomain = "myapp",
                       .Proto = "http",
                       .ProxyPort = "",
                       .Auth = "s3cret",
                       .AutoStart = false,
                       .Status = "stopped",
                       .ErrorMsg = ""};
  EXPECT_EQ(configs[0], expected);
  EXPECT_EQ(ReadFile(configPath).find("s3cret"), std::string::npos);

  // A second one, flagged at once, with a space-only name (filled, as in the dialog).
  TunnelsProgram::Ended second =
      run({"add", "--name=  ", "--server-addr=5.6.7.8:7000", "--tunnel-addr=7101",
           "--local-addr=127.0.0.1:22", "--subdomain=ssh", "--proto=tcp", "--proxy-port=2222",
           "--auto-start"});
  ASSERT_EQ(second.status, 0) << second.err;
  std::string secondId = second.out.substr(0, 16);

  // Edit by name: the fields given change, the key stays, the run state is written back as it
  // was read (a window's run may have recorded it).
  std::string file = ReadFile(configPath);
  std::size_t status = file.find("\"status\": \"stopped\"");
  writeConfig(file.replace(status, 19, "\"status\": \"running\",\n    \"error_msg\": \"EOF\""));
  TunnelsProgram::Ended edited =
      run({"edit", "web", "--proto", "udp", "--proxy-port", "9000", "--no-auto-start"});
  ASSERT_EQ(edited.status, 0) << edited.err;
  configs = stored();
  expected.Proto = "udp";
  expected.ProxyPort = "9000";
  expected.Status = "running";
  expected.ErrorMsg = "EOF";
  EXPECT_EQ(configs[0], expected);

  // A new key, by id; then the flag.
  ASSERT_EQ(run({"edit", id, "--auth"}, "first\n").status, 0);
  TunnelsProgram::Ended keyFirst = run({"edit", "--auth", id}, "other\r\n");
  ASSERT_EQ(keyFirst.status, 0) << "the name may follow --auth: " << keyFirst.err;
  ASSERT_EQ(run({"set-auto-connect", id, "on"}).status, 0);
  ASSERT_EQ(run({"set-auto-connect", "  ", "off"}).status, 0);
  configs = stored();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].Auth, "other");
  EXPECT_TRUE(configs[0].AutoStart);
  EXPECT_FALSE(configs[1].AutoStart);

  // The reconnect flag: in the file only while on, and in both listings.
  std::string before = ReadFile(configPath);
  ASSERT_EQ(run({"edit", "web", "--reconnect", "on"}).status, 0);
  configs = stored();
  EXPECT_TRUE(configs[0].Reconnect);
  EXPECT_FALSE(configs[1].Reconnect);
  EXPECT_EQ(configs[0].Proto, "udp") << "no other field changes";
  EXPECT_NE(run({"list", "--json"}).out.find("\"auto_start\": true,\n    \"reconnect\": true,"),
            std::string::npos);
  EXPECT_NE(run({"list"}).out.find("yes           yes\n"), std::string::npos);
  ASSERT_EQ(run({"edit", id, "--reconnect=off"}).status, 0);
  EXPECT_EQ(ReadFile(configPath), before);
  TunnelsProgram::Ended flagged =
      run({"add", "--name", "back", "--server-addr", "1.2.3.4:7000", "--local-addr",
           "127.0.0.1:8080", "--subdomain", "back", "--reconnect", "on"});
  ASSERT_EQ(flagged.status, 0) << flagged.err;
  configs = stored();
  ASSERT_EQ(configs.size(), 3u);
  EXPECT_TRUE(configs[2].Reconnect);
  ASSERT_EQ(run({"delete", "back"}).status, 0);

  ASSERT_EQ(run({"delete", "web"}).status, 0);
  configs = stored();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].ID, secondId);
  EXPECT_EQ(configs[0].Name, "  ");
}

// Refused input leaves the file as it was and names the problem; a key typed as an argument is
// refused without being repeated.
TEST_F(TunnelsCommandsTest, RefusesBadInput) {
  writeConfig("[\n" + record("0123456789abcdef", "twin", "", false) + ",\n" +
              record("fedcba9876543210", "twin", "", false) + ",\n" +
              record("1111111111111111", "solo", "", false) + "\n]");
  const std::string before = ReadFile(configPath);
  const std::vector<std::string> complete = {
      "--name",       "x",           "--server-addr", "1.2.3.4:7000",
      "--local-addr", "127.0.0.1:1", "--subdomain",   "x"};
  auto addWith = [&](std::vector<std::string> extra) {
    std::vector<std::string> arguments = {"add"};
    arguments.insert(arguments.end(), complete.begin(), complete.end());
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  };
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{}, "", 2, "no command given"},
      {{"frobnicate"}, "", 2, "unknown command: frobnicate"},
      {{"list", "--verbose"}, "", 2, "unknown option: --verbose"},
      {{"add", "--name", "x"},
       "",
       2,
       "add: missing required option --server-addr, --local-addr, --subdomain"},
      {addWith({"--name", "again"}), "", 2, "option --name given twice"},
      {{"add", "--name=", "--server-addr=a:1", "--local-addr=b:2", "--subdomain=c",
        "--tunnel-addr="},
       "",
       2,
       "add: missing required option --name, --tunnel-addr"},
      {addWith({"--proto", "ftp"}), "", 2, "--proto must be one of http, tcp, udp, tcp+udp"},
      {addWith({"--proxy-port"}), "", 2, "option --proxy-port needs a value"},
      {addWith({"--auth=TOPSECRET"}), "", 2, "option --auth takes no value"},
      {addWith({"--auth", "TOPSECRET"}), "", 2, "never from an argument"},
      {addWith({"--auth"}), "", 1, "add: no key on standard input"},
      {addWith({"extra"}), "", 2, "add takes no operands"},
      {{"edit", "nope", "--name", "y"},
       "",
       2,
       "edit: no configuration has the name or id \"nope\""},
      {{"edit", "twin", "--name", "y"},
       "",
       2,
       "the name \"twin\" matches 2 configurations: 0123456789abcdef (1.2.3.4:7000), "
       "fedcba9876543210 (1.2.3.4:7000); give an id"},
      {{"edit", "solo"}, "", 2, "edit: nothing to change"},
      {{"edit", "solo", "--subdomain", ""}, "", 2, "edit: missing required option --subdomain"},
      {{"edit", "solo", "--auto-start", "--no-auto-start"}, "", 2, "contradict"},
      {{"delete"}, "", 2, "delete takes one NAME-OR-ID"},
      {{"delete", "twin"}, "", 2, "matches 2 configurations"},
      {{"set-auto-connect", "solo", "maybe"}, "", 2, "takes a NAME-OR-ID and on or off"},
      {addWith({"--reconnect", "yes"}), "", 2, "add: --reconnect takes on or off"},
      {{"edit", "solo", "--reconnect"}, "", 2, "option --reconnect needs a value"},
      {{"install-task", "--at", "noon"}, "", 2, "install-task: --at takes logon or startup"},
      {{"install-task"}, "", 1, "the Task Scheduler is Windows' own; here the systemd user unit"},
      {{"uninstall-task", "now"}, "", 2, "uninstall-task takes no arguments"},
      {{"edit", "solo", "--auth", "TOPSECRET"}, "", 2, "never from an argument"},
      {{"edit", "--auth", "solo", "TOPSECRET"}, "", 2, "never from an argument"},
      {{"add", "--name", "x", "--server-addr=127.0.0.1:108437", "--local-addr", "127.0.0.1:1",
        "--subdomain", "x"},
       "",
       2,
       "add: --server-addr: invalid port 108437"},
      {addWith({"--tunnel-addr", "65536"}), "", 2, "add: --tunnel-addr: invalid port 65536"},
      {{"add", "--name", "x", "--server-addr", "127.0.0.1:7000", "--local-addr=127.0.0.1:80800",
        "--subdomain", "x", "--proto", "udp"},
       "",
       2,
       "add: --local-addr: invalid port 80800"},
      {{"edit", "solo", "--server-addr", "[::1]:65536"},
       "",
       2,
       "edit: --server-addr: invalid port"},
      {{"edit", "solo", "--local-addr", "127.0.0.1:108437"}, "", 2, "invalid port 108437"},
      {addWith({"--auth"}), std::string(52 << 20, 'k') + "\n", 1,
       "add: key longer than 4096 bytes"},
      {{"edit", "solo", "--auth"}, std::string(4097, 'k'), 1, "edit: key longer than 4096 bytes"},
      {{"edit", "solo", "--name", std::string(257, 'n')},
       "",
       2,
       "edit: name longer than 256 characters"},
      {{"edit", "solo", "--subdomain", std::string(1025, 's')},
       "",
       2,
       "edit: subdomain longer than 1024 bytes"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& argument : c.arguments) shown += argument + " ";
    TunnelsProgram::Ended ended = run(c.arguments, c.input);
    EXPECT_EQ(ended.status, c.status) << shown << ended.err;
    EXPECT_NE(ended.err.find(c.message), std::string::npos) << shown << ended.err;
    EXPECT_EQ(ended.out, "") << shown;
    EXPECT_EQ(ended.err.find("TOPSECRET"), std::string::npos) << shown << ended.err;
    EXPECT_EQ(ReadFile(configPath), before) << shown;
  }

  // A file that cannot be read completely is never written over.
  writeConfig("[{\"id\": \"0123456789abcdef\", \"name\": 5}]");
  TunnelsProgram::Ended edited = run({"edit", "0123456789abcdef", "--name", "y"});
  EXPECT_EQ(edited.status, 1);
  EXPECT_NE(edited.err.find("nothing was changed"), std::string::npos) << edited.err;
  EXPECT_EQ(ReadFile(configPath), "[{\"id\": \"0123456789abcdef\", \"name\": 5}]");
  EXPECT_FALSE(fs::exists(configPath.string() + ".bad"));
}

// Records copied by hand share an id, or have none: a command by name changes the record it
// found, and an id that several records hold is refused with their places.
TEST_F(TunnelsCommandsTest, ActsOnTheRecordFoundWhenIdsRepeat) {
  // alpha and beta share an id, gamma and delta have an empty one. In each pair the later record
  // is the one edited below, because a change applied by id would land on the earlier one.
  writeConfig("[\n" + record("0123456789abcdef", "alpha", "", false) + ",\n" +
              record("0123456789abcdef", "beta", "", false) + ",\n" +
              record("", "gamma", "", false) + ",\n" + record("", "delta", "", false) + "\n]");
  const std::string before = ReadFile(configPath);
  // The three commands that change the file must all refuse a shared id. Only the first list names
  // its type; the element type of the loop is deduced from it.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"delete", "0123456789abcdef"},
        {"edit", "0123456789abcdef", "--name", "x"},
        {"set-auto-connect", "0123456789abcdef", "on"}}) {
    TunnelsProgram::Ended refused = run(arguments);
    EXPECT_EQ(refused.status, 2) << arguments[0];
    EXPECT_NE(refused.err.find("the id \"0123456789abcdef\" is shared by 2 configurations: #1 "
                               "alpha (1.2.3.4:7000), #2 beta (1.2.3.4:7000); give a name"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(ReadFile(configPath), before) << arguments[0];
  }

  // The name leads to one record although its id leads to two, so the change has to go to the
  // record found and not to whatever its id finds.
  ASSERT_EQ(run({"edit", "beta", "--subdomain", "beta-only"}).status, 0);
  ASSERT_EQ(run({"set-auto-connect", "beta", "on"}).status, 0);
  ASSERT_EQ(run({"edit", "delta", "--local-addr", "127.0.0.1:9"}).status, 0);
  std::vector<ProxyConfig> configs = stored();
  ASSERT_EQ(configs.size(), 4u);
  // alpha must be untouched and beta changed; the same holds for gamma and delta below, whose ids
  // are both empty.
  EXPECT_EQ(configs[0].Subdomain, "myapp");
  EXPECT_FALSE(configs[0].AutoStart);
  EXPECT_EQ(configs[1].Subdomain, "beta-only");
  EXPECT_TRUE(configs[1].AutoStart);
  EXPECT_EQ(configs[2].LocalAddr, "127.0.0.1:8080");
  EXPECT_EQ(configs[3].LocalAddr, "127.0.0.1:9");

  // Deleting by id would take alpha along with beta, and delta along with gamma.
  ASSERT_EQ(run({"delete", "beta"}).status, 0);
  ASSERT_EQ(run({"delete", "gamma"}).status, 0);
  configs = stored();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].Name, "alpha");
  EXPECT_EQ(configs[1].Name, "delta");
}

// A file that cannot be read, or holds no JSON value, is a failure to report, not an empty
// list; run fails the same way (status 1: the service is started again).
TEST_F(TunnelsCommandsTest, AFileThatCannotBeReadFails) {
  // make puts the unreadable thing at configPath, and reason is a part of the message that names
  // what is wrong with it.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"cut off", [&] { writeConfig("[\n  {\"auth\": \"hand-typed-k3y"); },
       "syntax error at line 2, column 27"},
      {"a pipe",
       [&] {
         fs::create_directories(configPath.parent_path());
         // Opening a pipe to read normally waits for a writer, and none comes here. The program
         // has to notice the kind of file first; if it hung, RunToEnd would give up after 20 s
         // with status -1.
         ASSERT_EQ(mkfifo(configPath.c_str(), 0600), 0);
       },
       "not a regular file"},
      {"oversized",
       [&] {
         writeConfig("[]");
         // 64u << 20 is 67,108,864, so the file becomes one byte longer than 64 MiB. Resizing
         // extends it without the test having to write that much.
         fs::resize_file(configPath, (64u << 20) + 1);
       },
       "larger than"},
      {"a folder", [&] { fs::create_directories(configPath); }, configPath.string()},
  };
  for (const Case& testCase : cases) {
    // The case before may have left a file, a pipe or a folder here, and mkfifo or
    // create_directories would fail on it. remove_all takes any of them.
    fs::remove_all(configPath);
    testCase.make();
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"list"}, {"list", "--json"}, {"run"}}) {
      TunnelsProgram::Ended ended = run(arguments);
      EXPECT_EQ(ended.status, 1) << testCase.name << " " << arguments.back() << ended.err;
      EXPECT_EQ(ended.out, "") << testCase.name;
      EXPECT_NE(ended.err.find(testCase.reason), std::string::npos) << testCase.name << ended.err;
      // The message may give the place of the error but not quote the line, which can hold a key
      // in plain text.
      EXPECT_EQ(ended.err.find("hand-typed"), std::string::npos) << ended.err;
    }
  }
}

TEST_F(TunnelsCommandsTest, AKeyTypedAtThePromptIsNotEchoed) {
  // Opens the controlling side of a pseudo-terminal; the program gets the other side as standard
  // input. O_NOCTTY keeps it from becoming the test's own terminal, and grantpt and unlockpt have
  // to come before the other side can be opened.
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  TunnelsProgram program(home,
                         {"add", "--name", "x", "--server-addr", "1.2.3.4:7000", "--local-addr",
                          "127.0.0.1:1", "--subdomain", "x", "--auth"},
                         "", ptsname(terminal));
  // The key may be typed only once the prompt is out, because before that the terminal might still
  // echo it. Standard error goes to a file, so the prompt can be polled there.
  ASSERT_TRUE(WaitFor([&] { return program.Err().ends_with("Auth key (empty for none): "); }))
      << program.Err();
  // 10 bytes: the 9 of the key and the line end that hands the line to the program.
  ASSERT_EQ(write(terminal, "typed-key\n", 10), 10);
  std::optional<TunnelsProgram::Ended> ended = program.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0) << ended->err;

  // What the terminal shows: the line end, not the key.
  fcntl(terminal, F_SETFL, O_NONBLOCK);
  std::string shown;
  char buffer[256];
  // The program has ended, so nothing more will arrive. read then returns -1, either because
  // nothing is waiting or because the other side is closed, and the loop stops; a blocking read
  // could hang here.
  for (ssize_t count; (count = read(terminal, buffer, sizeof buffer)) > 0;)
    shown.append(buffer, count);
  close(terminal);
  EXPECT_EQ(shown.find("typed-key"), std::string::npos) << shown;
  std::vector<ProxyConfig> configs = stored();
  // The hidden key must still have arrived, or the check above would pass for a key that was never
  // read.
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].Auth, "typed-key");
}

// A key sealed where this account cannot open it (another user's file, or a keyring that is not
// there) is written back as it was by an edit without --auth, and replaced by one with it.
TEST_F(TunnelsCommandsTest, EditKeepsAKeyItCannotDecrypt) {
  // The prefix marks a key sealed with the keyring's master key; one sealed with the key file has
  // "file:" in that place. No keyring can be reached in these runs, so this one stays closed.
  const std::string sealed = "dovetun-secretbox:v1:keyring:c2VhbGVkIGVsc2V3aGVyZQ==";
  writeConfig("[\n" + record("0123456789abcdef", "web", sealed, false) + "\n]");
  ASSERT_EQ(run({"edit", "web", "--name", "renamed"}).status, 0);
  // The sealed text is searched for in the file itself, because a store that cannot open it has no
  // plain key to compare.
  EXPECT_NE(ReadFile(configPath).find("\"auth\": \"" + sealed + "\""), std::string::npos);
  EXPECT_NE(ReadFile(configPath).find("\"name\": \"renamed\""), std::string::npos);

  ASSERT_EQ(run({"edit", "renamed", "--auth"}, "fresh\n").status, 0);
  // The old text must be gone as well, not merely joined by the new key.
  EXPECT_EQ(ReadFile(configPath).find(sealed), std::string::npos);
  EXPECT_EQ(stored()[0].Auth, "fresh");
}

// --auth with an empty line removes the stored key, whether this account can decrypt it or not.
TEST_F(TunnelsCommandsTest, EditWithAnEmptyKeyRemovesTheKey) {
  const std::string undecryptable = "dovetun-secretbox:v1:keyring:c2VhbGVkIGVsc2V3aGVyZQ==";
  for (const std::string& key : {undecryptable, std::string("hand-typed")}) {
    writeConfig("[\n" + record("0123456789abcdef", "web", key, false) + "\n]");
    // An empty line is an answer and removes the key. No input at all is different:
    // RefusesBadInput expects status 1 for it.
    TunnelsProgram::Ended edited = run({"edit", "web", "--auth"}, "\n");
    EXPECT_EQ(edited.status, 0) << edited.err;
    EXPECT_NE(ReadFile(configPath).find("\"auth\": \"\","), std::string::npos) << key;
    // The store is opened directly because stored() clears ProtectedAuth, and here that field has
    // to be empty by itself: a sealed text left in it would mean the old key was kept.
    ConfigManager store(configPath.string());
    ASSERT_TRUE(store.Load().has_value());
    ASSERT_EQ(store.Configs.size(), 1u);
    EXPECT_EQ(store.Configs[0].Auth, "");
    EXPECT_EQ(store.Configs[0].ProtectedAuth, "") << key;
  }
}

// Once a desktop session has put the master key in the keyring, keys are still stored without
// it: sealed with the key file's master key, which this account can read here.
TEST_F(TunnelsCommandsTest, StoresKeysWithoutTheKeyringThatHoldsTheMasterKey) {
  const std::string ringSealed = "dovetun-secretbox:v1:keyring:c2VhbGVkIGVsc2V3aGVyZQ==";
  fs::create_directories(home / "data" / "dovetun-client");
  // An empty file is enough, as its presence is the sign. Its folder has to be made first, since a
  // stream does not create folders.
  std::ofstream(home / "data" / "dovetun-client" / "master-key-in-keyring") << "";
  // Both records start with the same sealed key, so after web gets a new one the old text can be
  // found only in ssh.
  writeConfig("[\n" + record("0123456789abcdef", "web", ringSealed, false) + ",\n" +
              record("1123456789abcdef", "ssh", ringSealed, false) + "\n]");

  TunnelsProgram::Ended edited = run({"edit", "web", "--auth"}, "fresh\n");
  ASSERT_EQ(edited.status, 0) << edited.err;
  TunnelsProgram::Ended added =
      run({"add", "--name", "db", "--server-addr", "1.2.3.4:7000", "--local-addr", "127.0.0.1:5432",
           "--subdomain", "db", "--auth"},
          "other\n");
  ASSERT_EQ(added.status, 0) << added.err;

  std::string file = ReadFile(configPath);
  // Neither the edit nor the add may fail or fall back to plain text because the keyring is out of
  // reach.
  EXPECT_NE(file.find("\"auth\": \"dovetun-secretbox:v1:file:"), std::string::npos) << file;
  EXPECT_NE(file.find("\"auth\": \"" + ringSealed + "\""), std::string::npos)
      << "the key sealed with the keyring's master key stays as it was";
  std::vector<ProxyConfig> configs = stored();
  ASSERT_EQ(configs.size(), 3u);
  EXPECT_EQ(configs[0].Auth, "fresh");
  // A key that cannot be opened loads as an empty one without failing the load, so the other
  // records stay usable.
  EXPECT_EQ(configs[1].Auth, "");
  EXPECT_EQ(configs[2].Auth, "other");
}

TEST_F(TunnelsCommandsTest, HelpNamesEveryCommand) {
  for (const char* asked : {"--help", "help"}) {
    TunnelsProgram::Ended help = run({asked});
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"list", "run", "add", "edit", "delete", "set-auto-connect",
                                "export", "import", "copy", "check", "logs"}) {
      EXPECT_NE(help.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    }
  }
}

// The man page documents every option that the help names (in roff, a dash is written "\-").
TEST_F(TunnelsCommandsTest, TheManPageNamesEveryOptionOfTheHelp) {
  std::string manPage = ReadFile(DOVETUN_TUNNELS_MAN_PAGE);
  ASSERT_FALSE(manPage.empty());
  manPage = std::regex_replace(manPage, std::regex(R"(\\-)"), "-");
  std::string help = run({"--help"}).out;
  const std::regex option(R"(--[a-z][a-z-]*)");
  int options = 0;
  for (auto found = std::sregex_iterator(help.begin(), help.end(), option);
       found != std::sregex_iterator(); ++found, ++options) {
    EXPECT_NE(manPage.find(found->str()), std::string::npos) << found->str();
  }
  EXPECT_GE(options, 12);
}

// Each command's --help (or -h) prints that command's usage and changes nothing, also among
// other arguments; after "--" it is an operand like any other.
TEST_F(TunnelsCommandsTest, EachCommandPrintsItsOwnUsage) {
  writeConfig("[\n" + record("1111111111111111", "solo", "", false) + "\n]");
  const std::string before = ReadFile(configPath);
  struct Case {
    std::vector<std::string> arguments;
    std::string usage;  // its first line
    std::string mentions;
  };
  const Case cases[] = {
      {{"list", "--help"}, "Usage: dovetun-tunnels list [--json]", "--json"},
      {{"run", "--help"}, "Usage: dovetun-tunnels run [NAME-OR-ID]...", "auto-connect"},
      {{"run", "solo", "-h"}, "Usage: dovetun-tunnels run [NAME-OR-ID]...", "Exit status"},
      {{"add", "--help"}, "Usage: dovetun-tunnels add OPTIONS", "--reconnect on|off"},
      {{"add", "--name", "x", "--help"}, "Usage: dovetun-tunnels add OPTIONS", "--proxy-port"},
      {{"edit", "--help"}, "Usage: dovetun-tunnels edit NAME-OR-ID OPTIONS", "--no-auto-start"},
      {{"delete", "--help"}, "Usage: dovetun-tunnels delete NAME-OR-ID", "Removes"},
      {{"set-auto-connect", "--help"},
       "Usage: dovetun-tunnels set-auto-connect NAME-OR-ID on|off",
       "Flags"},
      {{"install-task", "--help"},
       "Usage: dovetun-tunnels install-task [--at logon|startup]",
       "Task Scheduler"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& argument : c.arguments) shown += argument + " ";
    TunnelsProgram::Ended ended = run(c.arguments);
    EXPECT_EQ(ended.status, 0) << shown << ended.err;
    EXPECT_TRUE(ended.out.starts_with(c.usage + "\n")) << shown << ended.out;
    EXPECT_NE(ended.out.find(c.mentions), std::string::npos) << shown << ended.out;
    EXPECT_EQ(ended.err, "") << shown;
    EXPECT_EQ(ReadFile(configPath), before) << shown;
  }
  TunnelsProgram::Ended operand = run({"delete", "--", "--help"});
  EXPECT_EQ(operand.status, 2);
  EXPECT_NE(operand.err.find("no configuration has the name or id \"--help\""), std::string::npos)
      << operand.err;
}

}  // namespace
}  // namespace dovetun::testing
