#include "worker_options.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace kestova::pwsh_stand_in {
namespace {

// Shell switches that take a value (the value must not be read as a worker argument).
bool shellSwitchTakesValue(std::string_view word) {
  // Entries must be lower case, because only the incoming word is folded before the comparison.
  static const char* const kWithValue[] = {"-executionpolicy", "-ep", "-workingdirectory",
                                           "-wd", "-configurationname", "-outputformat",
                                           "-inputformat", "-settingsfile", "-windowstyle"};
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return std::any_of(std::begin(kWithValue), std::end(kWithValue),
                     [&](const char* s) { return lower == s; });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The size test comes first because this form of std::equal takes no end for the second range
  // and would read past a shorter `b`.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
           return lower(x) == lower(y);
         });
}

// Digits only, at most `limit`: a stand-in that misreads "-5" or "5ms" would misbehave in a way
// nobody asked for.
std::optional<std::int64_t> parseCount(std::string_view text, std::int64_t limit) {
  // The digit test is what turns "-5" away, since from_chars accepts a leading minus for a signed
  // type. Leading zeros are fine: "007" gives 7.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A run of digits too long for 64 bits passes the test above and is caught here through `ec`.
  // The limit itself is still accepted.
  if (ec != std::errc() || end != text.data() + text.size() || value > limit) {
    return std::nullopt;
  }
  return value;
}

// One day, 86,400,000 ms. Scaled to nanoseconds that is 8.64e13, so the deadlines computed from
// these settings stay far inside 64 bits.
constexpr std::int64_t kMaxMs = 24LL * 3600 * 1000;

// One misbehaviour or log setting and its two spellings. `flag` is also the key that apply()
// compares, so a new row needs a branch there as well; without one its value would be checked and
// then dropped with no error.
struct Setting {
  const char* flag;         // "--ready-after-ms"
  const char* variable;     // "KESTOVA_PWSH_READY_AFTER_MS"
  // The kind picks the check: ms is 0 to kMaxMs, code is 0 to 255, flag is empty, "0" or "1", and
  // text is taken as it stands. Text settings are also exempt from the role limit.
  enum class Kind { ms, code, flag, text } kind;
};

const Setting kSettings[] = {
    {"--ready-after-ms", "KESTOVA_PWSH_READY_AFTER_MS", Setting::Kind::ms},
    {"--never-ready", "KESTOVA_PWSH_NEVER_READY", Setting::Kind::flag},
    {"--heartbeat-ms", "KESTOVA_PWSH_HEARTBEAT_MS", Setting::Kind::ms},
    {"--stop-pulsing-after-ms", "KESTOVA_PWSH_STOP_PULSING_AFTER_MS", Setting::Kind::ms},
    {"--exit-after-ms", "KESTOVA_PWSH_EXIT_AFTER_MS", Setting::Kind::ms},
    {"--exit-code", "KESTOVA_PWSH_EXIT_CODE", Setting::Kind::code},
    {"--ignore-stop", "KESTOVA_PWSH_IGNORE_STOP", Setting::Kind::flag},
    {"--stop-delay-ms", "KESTOVA_PWSH_STOP_DELAY_MS", Setting::Kind::ms},
    {"--stop-exit-code", "KESTOVA_PWSH_STOP_EXIT_CODE", Setting::Kind::code},
    {"--spawn-grandchild", "KESTOVA_PWSH_SPAWN_GRANDCHILD", Setting::Kind::flag},
    {"--log", "KESTOVA_PWSH_LOG", Setting::Kind::text},
};

// Applies one setting's value; false (with `error`) when the value is not acceptable.
bool apply(WorkerOptions& o, std::string_view flag, const Setting::Kind kind,
           const std::string& value, std::string& error) {
  // Filled for the ms and code kinds only. The branches below dereference it without a test, so a
  // row's kind must match the type its branch stores.
  std::optional<std::int64_t> number;
  if (kind == Setting::Kind::ms || kind == Setting::Kind::code) {
    number = parseCount(value, kind == Setting::Kind::ms ? kMaxMs : 255);
    if (!number) {
      error = std::string(flag) + (kind == Setting::Kind::ms
                                       ? " takes a whole number of milliseconds"
                                       : " takes an exit code from 0 to 255") +
              ", not \"" + value + "\"";
      return false;
    }
  }
  // Only the environment can bring a value here, as a flag on the command line is passed with an
  // empty one. Empty and "1" both switch the setting on, "0" switches it off.
  if (kind == Setting::Kind::flag && !(value.empty() || value == "1" || value == "0")) {
    error = std::string(flag) + " takes no value other than 0 or 1, not \"" + value + "\"";
    return false;
  }
  const bool on = kind == Setting::Kind::flag && value != "0";
  if (flag == "--ready-after-ms") o.readyAfterMs = *number;
  else if (flag == "--never-ready") o.neverReady = on;
  else if (flag == "--heartbeat-ms") {
    // With a period of 0 the next pulse would be due at once, and the worker's loop would spin
    // without waiting.
    if (*number == 0) {
      error = "--heartbeat-ms must be at least 1";
      return false;
    }
    o.heartbeatPeriodMs = *number;
  }
  else if (flag == "--stop-pulsing-after-ms") o.stopPulsingAfterMs = *number;
  else if (flag == "--exit-after-ms") o.exitAfterMs = *number;
  else if (flag == "--exit-code") o.exitCode = static_cast<int>(*number);
  else if (flag == "--ignore-stop") o.ignoreStop = on;
  else if (flag == "--stop-delay-ms") o.stopDelayMs = *number;
  else if (flag == "--stop-exit-code") o.stopExitCode = static_cast<int>(*number);
  else if (flag == "--spawn-grandchild") o.spawnGrandchild = on;
  else if (flag == "--log") o.logPath = value;
  return true;
}

// Items are compared exactly, with case and spaces counting: "input,core" lists "core", but
// "input, core" does not.
bool roleListed(const std::string& list, const std::string& role) {
  std::string_view rest(list);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // Without a further comma `comma` is npos, and substr then yields the whole remainder, so the
    // last item needs no special case.
    const std::string_view item = rest.substr(0, comma);
    if (item == role) {
      return true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// On an error the result still carries the options read up to that point. main relies on this: it
// acts on `grandchild` and `help` before it looks at the error.
ParseResult parseWorkerOptions(const std::vector<std::string>& arguments,
                               const EnvironmentLookup& environment) {
  ParseResult result;
  WorkerOptions& o = result.options;
  std::size_t i = 0;

  // The shell's own switches, up to -File (single dash; "--" starts the worker arguments).
  bool sawFile = false;
  while (i < arguments.size()) {
    const std::string& word = arguments[i];
    // A plain word or a "--" option ends the shell part, so a bare start such as "--never-ready"
    // goes straight to the worker arguments.
    if (word.size() < 2 || word[0] != '-' || word[1] == '-') {
      break;
    }
    if (equalsIgnoringCase(word, "-File") || equalsIgnoringCase(word, "-f")) {
      if (i + 1 >= arguments.size()) {
        result.error = "-File needs a script path";
        return result;
      }
      o.script = arguments[i + 1];
      i += 2;
      sawFile = true;
      break;
    }
    // The value has to be skipped with its switch. Otherwise "Bypass" after "-ExecutionPolicy"
    // would look like a plain word and end the loop before -File was reached.
    if (shellSwitchTakesValue(word)) {
      if (i + 1 >= arguments.size()) {
        result.error = word + " needs a value";
        return result;
      }
      ++i;
    }
    ++i;
  }
  (void)sawFile;

  // Flags given on the command line, remembered so that the environment does not override them.
  std::vector<std::string> given;
  for (; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    // Moves `i` onto the value, and the loop's own increment then steps past it. The value may
    // itself begin with dashes. `word` still refers to the option, so the message names the right
    // one.
    auto takeValue = [&](std::string& out) {
      if (i + 1 >= arguments.size()) {
        result.error = word + " needs a value";
        return false;
      }
      out = arguments[++i];
      return true;
    };
    if (word == "--help" || word == "-h") {
      o.help = true;
      continue;
    }
    if (word == "--grandchild") {
      o.grandchild = true;
      continue;
    }
    if (word == "--role") {
      if (!takeValue(o.role)) return result;
      continue;
    }
    if (word == "--stop-event") {
      if (!takeValue(o.stopEvent)) return result;
      continue;
    }
    if (word == "--ready-event") {
      if (!takeValue(o.readyEvent)) return result;
      continue;
    }
    if (word == "--heartbeat-event") {
      if (!takeValue(o.heartbeatEvent)) return result;
      continue;
    }
    if (word == "--run-component") {
      if (!takeValue(o.runComponent)) return result;
      // An empty path has to be refused here because main reads an empty `runComponent` as plain
      // worker mode.
      if (o.runComponent.empty()) {
        result.error = "--run-component needs a program path";
        return result;
      }
      continue;
    }
    if (word == "--component-stop-only") {
      o.componentStopOnly = true;
      continue;
    }
    if (word == "--component-arg") {
      // Taken whole, whatever it looks like: "--component-arg --log" hands "--log" to the
      // component and does not give the stand-in a log.
      std::string value;
      if (!takeValue(value)) return result;
      o.componentArguments.push_back(std::move(value));
      continue;
    }
    const Setting* setting = nullptr;
    for (const Setting& s : kSettings) {
      if (word == s.flag) {
        setting = &s;
      }
    }
    // Only the unknown word is passed over; whatever follows it is examined as a word of its own.
    if (setting == nullptr) {
      continue;  // an argument of the real script
    }
    std::string value;
    // Flags consume nothing on the command line: in "--never-ready 0" the "0" is skipped as an
    // unknown word and the flag stays on. If a setting is repeated, the last value wins.
    if (setting->kind != Setting::Kind::flag && !takeValue(value)) {
      return result;
    }
    if (!apply(o, setting->flag, setting->kind, value, result.error)) {
      return result;
    }
    given.emplace_back(setting->flag);
  }

  // Checked after the loop so that the component options may come before or after --run-component.
  if (!o.componentArguments.empty() && o.runComponent.empty()) {
    result.error = "--component-arg needs --run-component";
    return result;
  }
  if (o.componentStopOnly && o.runComponent.empty()) {
    result.error = "--component-stop-only needs --run-component";
    return result;
  }

  // The environment, for settings no flag gave. KESTOVA_PWSH_ROLES (a comma list) limits the
  // misbehaviour variables to those roles; the log applies to every role.
  const auto roles = environment("KESTOVA_PWSH_ROLES");
  // The role is known only from --role, which is why the environment is read after the arguments.
  // With roles set to "input,core", a worker started without a role ignores the misbehaviour
  // variables.
  const bool misbehaviourApplies = !roles || roles->empty() || roleListed(*roles, o.role);
  for (const Setting& s : kSettings) {
    if (std::find(given.begin(), given.end(), s.flag) != given.end()) {
      continue;
    }
    if (s.kind != Setting::Kind::text && !misbehaviourApplies) {
      continue;
    }
    const auto value = environment(s.variable);
    if (!value) {
      continue;
    }
    if (!apply(o, s.flag, s.kind, *value, result.error)) {
      // apply() words its message around the flag, so the variable is put in front: a value of 300
      // gives KESTOVA_PWSH_EXIT_CODE: --exit-code takes an exit code from 0 to 255, not "300".
      result.error = std::string(s.variable) + ": " + result.error;
      return result;
    }
  }
  return result;
}

// Calls `lookup` only if some argument holds the placeholder, so a component that needs no window
// does not wait for one. A non-empty `error` means the command must not be started.
ComponentCommand componentCommand(const WorkerOptions& options, const WindowLookup& lookup) {
  ComponentCommand command;
  const std::string_view placeholder = kControllerWindowPlaceholder;
  std::optional<std::string> window;  // looked up once, on first need
  for (std::string argument : options.componentArguments) {
    for (std::size_t at = argument.find(placeholder); at != std::string::npos;
         at = argument.find(placeholder, at)) {
      if (!window) {
        std::string error;
        const std::optional<std::uint64_t> id = lookup(error);
        if (!id) {
          // The caller detects failure by a non-empty error, so a lookup that gives no reason
          // still gets a text.
          command.error = error.empty() ? "the controller's window was not found" : error;
          command.arguments.clear();
          return command;
        }
        window = std::to_string(*id);
      }
      argument.replace(at, placeholder.size(), *window);
      // Resumes the search after the inserted id, so one argument may hold several placeholders.
      // For "--window={controller-window}" and id 4194307, `at` goes from 9 to 16 and the argument
      // becomes "--window=4194307".
      at += window->size();
    }
    command.arguments.push_back(std::move(argument));
  }
  if (!options.stopEvent.empty()) {
    command.arguments.insert(command.arguments.end(), {"--stop-event", options.stopEvent});
  }
  if (!options.readyEvent.empty() && !options.componentStopOnly) {
    command.arguments.insert(command.arguments.end(), {"--ready-event", options.readyEvent});
  }
  return command;
}

// The text is written by hand: a new row in kSettings or a changed default does not show up here
// by itself.
std::string usageText() {
  return "pwsh (stand-in): a worker of the add-on host, as the worker script would be\n"
         "usage: pwsh [-NoLogo ... -File <script>] [--role <role>]\n"
         "            [--stop-event <name>] [--ready-event <name>] [--heartbeat-event <name>]\n"
         "            [options]\n"
         "  --ready-after-ms N        set the ready event N ms after start (0)\n"
         "  --never-ready             never set it\n"
         "  --heartbeat-ms N          pulse the heartbeat every N ms after ready (50)\n"
         "  --stop-pulsing-after-ms N stop pulsing N ms after ready\n"
         "  --exit-after-ms N         exit on its own N ms after start, with --exit-code\n"
         "  --exit-code C             code of that exit (0)\n"
         "  --ignore-stop             keep running when the stop event is set\n"
         "  --stop-delay-ms N         exit N ms after the stop event (0)\n"
         "  --stop-exit-code C        code of the exit that answers a stop (0)\n"
         "  --spawn-grandchild        start a sleeping copy of itself that never exits\n"
         "  --log FILE                append argv, working directory, the session variables\n"
         "                            and every event to FILE\n"
         "Runner mode, for a component that opens the host's events itself:\n"
         "  --run-component PROGRAM   run PROGRAM with every --component-arg, then\n"
         "                            --stop-event S --ready-event R; pulse the heartbeat\n"
         "                            while it runs; exit with its exit code\n"
         "  --component-arg VALUE     one argument of PROGRAM (repeat, in order); the text\n"
         "                            {controller-window} becomes the decimal id of the first\n"
         "                            top-level window of TALOVIN2_ADDON_CONTROLLER_PID\n"
         "  --component-stop-only     PROGRAM takes only --stop-event S (it never opens the\n"
         "                            ready event); the stand-in sets ready once it started\n"
         "Each option also comes from a variable: KESTOVA_PWSH_ + the option's name in capitals\n"
         "with '_' for '-' (KESTOVA_PWSH_NEVER_READY=1); KESTOVA_PWSH_ROLES=a,b limits the\n"
         "variables but KESTOVA_PWSH_LOG to those roles. A flag wins over its variable.\n"
         "A stop signal (SIGINT, SIGTERM) counts as the stop event.\n";
}

}  // namespace kestova::pwsh_stand_in
