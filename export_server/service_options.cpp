/*
 * Turns the argument vector into ServiceOptions and gives two log lines about them. parse_options
 * binds every value option to a scratch copy and takes it over only when parsing and notification
 * both succeed, so an error leaves the defaults. normalize_options must come after it, because
 * zero or empty values stand for "use the default". options_summary shows the password only as
 * empty or not. argument_line prints the raw arguments with the password value masked.
 */
#include "export_server/service_options.h"

#include <boost/program_options.hpp>
#include <sstream>

namespace exporting {

namespace po = boost::program_options;

namespace {

const char kPasswordOption[] = "api-passw";

// Each match becomes "/", and the search resumes one past that slash, so the replaced text is not
// searched again.
void replace_all(std::string& text, const std::string& from) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
    text.replace(at, from.size(), "/");
  }
}

// Whether an argument names the password option (a unique prefix of it
// counts, as for the parser), and whether its value is in the same argument.
bool names_password(const std::string& arg, bool* valueInside) {
  // Only long options can name the password, so "-x" and "/x" forms are never masked.
  if (arg.compare(0, 2, "--") != 0) return false;
  const size_t equals = arg.find('=');
  // The name runs from after "--" to the "=" or to the end: "--api-pass=s3cret" gives "api-pass"
  // with the value inside.
  const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
  // "api-p" alone is shared with "api-port"; from "api-pa" on it is unique.
  if (name.size() < 6 || std::string(kPasswordOption).compare(0, name.size(), name) != 0) {
    return false;
  }
  *valueInside = equals != std::string::npos;
  return true;
}

}  // namespace

ParsedOptions parse_options(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  ServiceOptions& o = parsed.options;
  // Assigned back to o only after notify succeeds, so an error part-way through parsing (say
  // "--threads 4 --port abc") leaves o holding every default.
  ServiceOptions values = o;  // notified fields land here first

  po::options_description description("Options");
  description.add_options()                                                    //
      ("help,h", "Help screen")                                                //
      ("version,v", "print app version")                                       //
      ("ip", po::value<std::string>(&values.ip), "ip address of export server")  //
      ("port", po::value<int>(&values.port), "port of export server")          //
      ("threads,j", po::value<unsigned>(&values.threads), "exporters count")   //
      ("api-ip", po::value<std::string>(&values.api.ip), "api, ip address")    //
      ("api-port", po::value<int>(&values.api.port), "api, port")              //
      ("api-login", po::value<std::string>(&values.api.login), "api, server login")  //
      (kPasswordOption, po::value<std::string>(&values.api.password), "api, server password")  //
      ("export-dir", po::value<std::string>(&values.exports.dir), "export, dir of files");

  try {
    // args[0] is the program path and is dropped; an empty vector gives an empty option list
    // rather than an out-of-range begin()+1.
    const std::vector<std::string> options(args.empty() ? args.begin() : args.begin() + 1,
                                           args.end());
    po::variables_map map;
    // Unregistered options such as "--unknown" are skipped rather than reported, but a bad value,
    // a missing value, a repeated option or an ambiguous prefix still throws po::error.
    po::store(po::command_line_parser(options)
                  .options(description)
                  .style(po::command_line_style::unix_style |
                         po::command_line_style::allow_slash_for_short)
                  .allow_unregistered()
                  .run(),
              map);
    po::notify(map);
    o = values;
    // help and version take no value, so they are read from the map by count rather than bound to
    // a field.
    o.help = map.count("help") != 0;
    o.version = map.count("version") != 0;
    if (o.help) {
      std::ostringstream text;
      text << description;
      // The table starts with the description's caption, "Options:", and is built only when help
      // was asked for, so after "-v" alone it stays empty.
      o.help_text = text.str();
    }
  } catch (const po::error& e) {
    parsed.error = e.what();
  }
  return parsed;
}

void normalize_options(ServiceOptions& o) {
  if (o.api.ip.empty()) o.api.ip = "127.0.0.1";
  if (o.ip.empty()) o.ip = "127.0.0.1";
  if (o.api.port == 0) o.api.port = 80;
  if (o.port == 0) o.port = 30300;
  if (o.threads == 0) o.threads = 2;
  if (o.api.timeout == 0) o.api.timeout = 10;
  if (o.exports.timeout == 0) o.exports.timeout = 10;
  if (o.exports.dir.empty()) {
    o.exports.dir = "./exporting";
  } else {
    // These literals are four, two and one backslash, replaced longest first: "\\\\srv\share"
    // (four, then one) becomes "/srv/share", while doing single backslashes first would leave
    // "////srv/share".
    replace_all(o.exports.dir, "\\\\\\\\");
    replace_all(o.exports.dir, "\\\\");
    replace_all(o.exports.dir, "\\");
  }
}

std::string options_summary(const ServiceOptions& o) {
  std::ostringstream text;
  text << "Export, addr = " << o.ip << ":" << o.port << ", path = " << o.exports.dir
       << ", exporters = " << o.threads << ", timeout = " << o.exports.timeout << "s"
       << ". Api, addr = " << o.api.ip << ":" << o.api.port << ", login = " << o.api.login
       << ", passw is empty = " << (o.api.password.empty() ? "yes" : "no")
       << ", timeout = " << o.api.timeout << "s";
  return text.str();
}

std::string argument_line(const std::vector<std::string>& args) {
  std::string line = "cli args: ";
  // Set after a password option whose value is in the next argument, so that argument is printed
  // as "***".
  bool hideNext = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool valueInside = false;
    if (hideNext) {
      line += "***";
      hideNext = false;
    } else if (i > 0 && names_password(arg, &valueInside)) {
      // "--api-pass=s3cret" keeps "--api-pass=" and appends "***"; "--api-passw" is printed whole
      // and masks the following argument.
      line += valueInside ? arg.substr(0, arg.find('=') + 1) + "***" : arg;
      hideNext = !valueInside;
    } else {
      line += arg;
    }
    line += " ";
  }
  return line;
}

}  // namespace exporting
