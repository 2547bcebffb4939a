/*
 * Checks the command-line path from parse through normalization to the summary text: the spellings
 * the parser accepts, which defaults fill zero or empty values, that any parse error leaves every
 * default, the help and version flags, and that the password appears in neither the summary nor
 * the argument line.
 */
#include "export_server/service_options.h"

#include <gtest/gtest.h>

namespace exporting {
namespace {

// Put in args[0], which parse_options skips and argument_line prints unmasked.
const char kProgram[] = "/home/operator/velmo/clip_export_server";

// Every case here must parse without error and is normalized, as the service would before using
// the options.
ServiceOptions parsed(std::vector<std::string> args) {
  args.insert(args.begin(), kProgram);
  ParsedOptions result = parse_options(args);
  EXPECT_EQ(result.error, "");
  normalize_options(result.options);
  return result.options;
}

TEST(ServiceOptions, DefaultsWithoutArguments) {
  const ServiceOptions o = parsed({});
  EXPECT_FALSE(o.help);
  EXPECT_FALSE(o.version);
  EXPECT_EQ(options_summary(o),
            "Export, addr = 0.0.0.0:30300, path = ./exporting, exporters = 2, timeout = 10s. "
            "Api, addr = 127.0.0.1:80, login = , passw is empty = yes, timeout = 10s");
}

// Each case is checked by a substring of the summary, so one field can be tested without restating
// the whole line.
TEST(ServiceOptions, ValuesInEveryAcceptedSpelling) {
  const struct {
    std::vector<std::string> args;
    std::string summary;
  } cases[] = {
      {{"-j4"}, "exporters = 4,"},
      {{"-j", "4"}, "exporters = 4,"},
      {{"--threads=4"}, "exporters = 4,"},
      {{"--threads", "4"}, "exporters = 4,"},
      {{"/j", "4"}, "exporters = 4,"},
      {{"--thr", "3"}, "exporters = 3,"},
      {{"--threads", "0"}, "exporters = 2,"},
      {{"--ip", ""}, "addr = 127.0.0.1:30300,"},
      {{"--ip", "10.1.2.3", "--port", "0"}, "addr = 10.1.2.3:30300,"},
      {{"--port=8081"}, "0.0.0.0:8081,"},
      {{"--export-dir", "C:\\data\\exports"}, "path = C:/data/exports,"},
      {{"--export-dir", "C:\\\\data\\\\exports"}, "path = C:/data/exports,"},
      {{"--export-dir", "\\\\\\\\srv\\share"}, "path = /srv/share,"},
      {{"--api-ip", "", "--api-port", "0"}, "Api, addr = 127.0.0.1:80,"},
      {{"--api-login", "exporter", "--api-passw", "s3cret"}, "login = exporter, passw is empty = no"},
      {{"--unknown", "--other=1", "--port", "9000"}, ":9000,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const std::string summary = options_summary(parsed(c.args));
    EXPECT_NE(summary.find(c.summary), std::string::npos) << summary;
    // The password must never reach the summary, even in the case that sets it.
    EXPECT_EQ(summary.find("s3cret"), std::string::npos);
  }
}

// Not normalized, so threads 0 and port 30300 are the raw struct defaults; "--threads 4" parsed
// before the bad port still must not stick.
TEST(ServiceOptions, AnErrorKeepsEveryDefault) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{kProgram, "--threads", "4", "--port", "abc"},
        {kProgram, "--port"},
        {kProgram, "--port", "1", "--port", "2"},
        {kProgram, "--api-p", "1"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ParsedOptions result = parse_options(args);
    EXPECT_NE(result.error, "");
    EXPECT_EQ(result.options.threads, 0u);
    EXPECT_EQ(result.options.port, 30300);
  }
}

TEST(ServiceOptions, HelpAndVersion) {
  const ServiceOptions help = parsed({"-h", "--version"});
  EXPECT_TRUE(help.help);
  EXPECT_TRUE(help.version);
  EXPECT_EQ(help.help_text.rfind("Options:\n", 0), 0u) << help.help_text;
  EXPECT_NE(help.help_text.find("Help screen"), std::string::npos);
  EXPECT_NE(help.help_text.find("--export-dir arg"), std::string::npos);
  EXPECT_TRUE(parsed({"/v"}).version);
  EXPECT_TRUE(parsed({"/h"}).help);
  // The option table is built only when help is asked for.
  EXPECT_EQ(parsed({"-v"}).help_text, "");
}

TEST(ServiceOptions, ArgumentLineHidesThePassword) {
  EXPECT_EQ(argument_line({kProgram, "--api-login", "op", "--api-passw", "s3cret", "--port", "1"}),
            std::string("cli args: ") + kProgram + " --api-login op --api-passw *** --port 1 ");
  EXPECT_EQ(argument_line({kProgram, "--api-pass=s3cret"}),
            std::string("cli args: ") + kProgram + " --api-pass=*** ");
  // A name that shares only "api-p" with the password option is left alone, and so is its value.
  EXPECT_EQ(argument_line({kProgram, "--api-port", "80"}),
            std::string("cli args: ") + kProgram + " --api-port 80 ");
}

}  // namespace
}  // namespace exporting
