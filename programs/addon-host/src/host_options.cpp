/*
 * Turns the command line into checked host options and picks from them the worker specs to run.
 * parseHostOptions walks the arguments once; applyOption stores each one and shares the loop's
 * index with takeOptionValue, which moves it onto the value. Rules that span several options wait
 * for validate, after the last argument, so options may come in any order. Bad input leaves as an
 * exception and no half-filled result is returned. makeWorkerSpecs relies on the worker
 * combinations that validate lets through.
 */
#include "kestova/addon_host/host_options.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "kestova/common/text.hpp"

namespace kestova::addon_host {
namespace {

// The white space the C library's number conversions skip in the "C" locale.
bool isConversionSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// An empty value stays empty (it still marks the option as given); anything else is made
// absolute against the current directory, then has its "." and ".." parts resolved without
// touching the file system.
std::string absolutePath(const std::string& value) {
  if (value.empty()) return value;
  const std::filesystem::path path(value);
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) throw std::filesystem::filesystem_error("absolute", path, error);
  return absolute.lexically_normal().string();
}

// The controller's process id decides who may drive the host, so it must never be the result of
// a wrap-around or of a partly read value: only ASCII digits are accepted. A value that the usual
// conversion would not read at all keeps that conversion's message.
std::uint32_t parseControllerPid(std::string_view value) {
  static const std::string invalidPid = "--controller-pid must be a valid process ID";
  std::size_t position = 0;
  while (position < value.size() && isConversionSpace(value[position])) ++position;
  // Spaces and a sign are stepped over only to pick the right message: " 12" and "-5" reach a
  // digit and are then refused as an invalid process ID, while "abc" or a lone "-" fails as an
  // unreadable number.
  if (position < value.size() && (value[position] == '+' || value[position] == '-')) ++position;
  if (position >= value.size() || !isDigit(value[position])) {
    throw std::invalid_argument("invalid stoull argument");
  }
  if (position != 0) throw std::invalid_argument(invalidPid);  // white space or a sign

  std::uint64_t result = 0;
  for (; position < value.size() && isDigit(value[position]); ++position) {
    const auto digit = static_cast<std::uint64_t>(value[position] - '0');
    // Tests the step before taking it, so the sum cannot wrap. With result 1844674407370955161,
    // digit 5 gives exactly UINT64_MAX and passes, while digit 6 lowers the quotient to
    // 1844674407370955160 and throws.
    if (result > (UINT64_MAX - digit) / 10) throw std::out_of_range("stoull argument out of range");
    result = result * 10 + digit;
  }
  if (position != value.size() || result == 0 || result > UINT32_MAX) {
    throw std::invalid_argument(invalidPid);
  }
  return static_cast<std::uint32_t>(result);
}

// Pipe names are measured in UTF-16 units, as the application on the other side counts them.
std::size_t pipeNameLength(std::string_view name) { return poc::toUtf16Lenient(name).size(); }

// One component's option names, tied to the flag that records that its executable was named. The
// pointer to member lets a single loop in applyOption set a different HostOptions flag for each
// row.
struct ComponentOptionNames {
  ComponentWorker which;
  std::string_view worker;            // --input-worker
  std::string_view argument;          // --input-worker-arg
  std::string_view workingDirectory;  // --input-worker-working-directory
  bool HostOptions::*given;
};

// Names are compared whole, so "--input-worker" cannot swallow "--input-worker-arg" and the order
// of rows does not matter. A new component also needs its prefix in kComponentPrefixes and a place
// in validate and makeWorkerSpecs.
const ComponentOptionNames kComponentOptions[] = {
    {ComponentWorker::input, "--input-worker", "--input-worker-arg",
     "--input-worker-working-directory", &HostOptions::inputWorkerGiven},
    {ComponentWorker::core, "--core-worker", "--core-worker-arg",
     "--core-worker-working-directory", &HostOptions::coreWorkerGiven},
    {ComponentWorker::output, "--output-worker", "--output-worker-arg",
     "--output-worker-working-directory", &HostOptions::outputWorkerGiven},
    {ComponentWorker::ndi, "--ndi-worker", "--ndi-worker-arg", "--ndi-worker-working-directory",
     &HostOptions::ndiWorkerGiven},
    {ComponentWorker::operatorMonitor, "--operator-monitor-worker",
     "--operator-monitor-worker-arg", "--operator-monitor-worker-working-directory",
     &HostOptions::operatorMonitorWorkerGiven},
};

// Only the first three components have restart options; ndi and operatorMonitor keep defaults.
struct RestartOptionNames {
  ComponentWorker which;
  std::string_view limit;
  std::string_view backoff;
  std::string_view backoffMax;
};

const RestartOptionNames kRestartOptions[] = {
    {ComponentWorker::input, "--input-restart-limit", "--input-restart-backoff-ms",
     "--input-restart-backoff-max-ms"},
    {ComponentWorker::core, "--core-restart-limit", "--core-restart-backoff-ms",
     "--core-restart-backoff-max-ms"},
    {ComponentWorker::output, "--output-restart-limit", "--output-restart-backoff-ms",
     "--output-restart-backoff-max-ms"},
};

// An argument with one of these beginnings counts as a component option even if it names no
// worker. "--input-restart-limit 3" on its own therefore makes validate demand a full worker set,
// and next to "--worker" it is refused.
const std::string_view kComponentPrefixes[] = {"--input-", "--core-", "--output-", "--ndi-",
                                               "--operator-monitor-"};

std::string rangeMessage(std::string_view option, std::int64_t minimum, std::int64_t maximum) {
  return std::string(option) + " must be between " + std::to_string(minimum) + " and " +
         std::to_string(maximum);
}

std::int64_t boundedOption(std::string_view option, const std::string& value,
                           std::int64_t minimum, std::int64_t maximum) {
  return parseBoundedInteger(value, minimum, maximum, rangeMessage(option, minimum, maximum));
}

// The shared timeouts go to the generic spec and to every component spec, because the choice
// between them is made only later, in makeWorkerSpecs.
template <typename Apply>
void forEverySpec(HostOptions& options, Apply apply) {
  apply(options.genericWorker);
  for (WorkerSpec& spec : options.componentWorkers) apply(spec);
}

// Applies one argument (and its value) to `options`; false when the argument is no option.
bool applyOption(HostOptions& options, std::string_view argument, int& index, int argc,
                 const char* const* argv) {
  // Each call consumes an argument by moving the caller's index, so a branch must call this once
  // and only after its name has matched.
  const auto value = [&] { return takeOptionValue(index, argc, argv); };

  if (argument == "--pipe-name") {
    options.pipeName = value();
  } else if (argument == "--controller-pid") {
    options.controllerPid = parseControllerPid(value());
  } else if (argument == "--worker") {
    options.genericWorker.executable = absolutePath(value());
    options.genericWorkerGiven = true;
  } else if (argument == "--worker-arg") {
    options.genericWorker.arguments.push_back(value());
  } else if (argument == "--worker-working-directory") {
    options.genericWorker.workingDirectory = absolutePath(value());
  } else if (argument == "--ready-timeout-ms") {
    const auto ms = boundedOption(argument, value(), 100, 60000);
    forEverySpec(options, [ms](WorkerSpec& spec) { spec.readyTimeoutMs = ms; });
  } else if (argument == "--heartbeat-timeout-ms") {
    const auto ms = boundedOption(argument, value(), 100, 30000);
    forEverySpec(options, [ms](WorkerSpec& spec) { spec.heartbeatTimeoutMs = ms; });
  } else if (argument == "--stop-timeout-ms") {
    const auto ms = boundedOption(argument, value(), 100, 30000);
    forEverySpec(options, [ms](WorkerSpec& spec) { spec.stopTimeoutMs = ms; });
  } else if (argument == "--exit-on-disconnect") {
    options.exitOnDisconnect = true;
  } else {
    for (const ComponentOptionNames& names : kComponentOptions) {
      WorkerSpec& spec = options.component(names.which);
      if (argument == names.worker) {
        spec.executable = absolutePath(value());
        options.*names.given = true;
        return true;
      }
      if (argument == names.argument) {
        spec.arguments.push_back(value());
        return true;
      }
      if (argument == names.workingDirectory) {
        spec.workingDirectory = absolutePath(value());
        return true;
      }
    }
    for (const RestartOptionNames& names : kRestartOptions) {
      WorkerSpec& spec = options.component(names.which);
      if (argument == names.limit) {
        spec.restartLimit = static_cast<std::uint32_t>(boundedOption(argument, value(), 0, 10));
        return true;
      }
      if (argument == names.backoff) {
        spec.restartBackoffMs = boundedOption(argument, value(), 10, 30000);
        return true;
      }
      if (argument == names.backoffMax) {
        spec.restartBackoffMaxMs = boundedOption(argument, value(), 10, 30000);
        return true;
      }
    }
    return false;
  }
  return true;
}

void validate(const HostOptions& options) {
  const std::size_t nameLength = pipeNameLength(options.pipeName);
  // The prefix alone is 9 units long, so the lower bound of 10 asks for at least one character
  // after it, and the upper bound of 240 leaves room for 231. The prefix is compared with exact
  // letter case.
  if (nameLength < 10 || nameLength > 240 || !startsWith(options.pipeName, R"(\\.\pipe\)")) {
    throw std::invalid_argument("invalid local pipe name");
  }
  // parseControllerPid refuses 0, so a zero here means the option was not given.
  if (options.controllerPid == 0) throw std::invalid_argument("--controller-pid is required");

  // With neither "--worker" nor a component option nothing is refused here, and makeWorkerSpecs
  // then returns the generic spec as it stands.
  if (options.genericWorkerGiven) {
    if (options.componentOptionSeen) {
      throw std::invalid_argument("--worker cannot be combined with component workers");
    }
  } else if (options.componentOptionSeen) {
    // The two sets exclude each other: output belongs to the first, ndi and operatorMonitor to the
    // second. Input, core and ndi without operatorMonitor match neither and are refused.
    // makeWorkerSpecs depends on this when it picks the set by a single flag.
    const bool setA = options.inputWorkerGiven && options.coreWorkerGiven &&
                      options.outputWorkerGiven && !options.ndiWorkerGiven &&
                      !options.operatorMonitorWorkerGiven;
    const bool setB = options.inputWorkerGiven && options.coreWorkerGiven &&
                      options.ndiWorkerGiven && options.operatorMonitorWorkerGiven &&
                      !options.outputWorkerGiven;
    if (!setA && !setB) {
      throw std::invalid_argument(
          "configure input/core/output or input/core/ndi/operator-monitor workers");
    }
  }

  // The generic worker never restarts (limit 0), so its delays are not checked.
  for (const WorkerSpec& spec : options.componentWorkers) {
    // Compared only now because the two options may come in either order. A first delay of 500
    // with a maximum of 200 is refused; equal values pass.
    if (spec.restartBackoffMaxMs < spec.restartBackoffMs) {
      throw std::invalid_argument(
          "restart backoff maximum must not be smaller than the initial delay");
    }
  }
}

}  // namespace

WorkerSpec makeGenericWorkerSpec() {
  WorkerSpec spec;
  spec.name = "worker";
  spec.restartLimit = 0;
  spec.isGenericWorker = true;
  return spec;
}

std::array<WorkerSpec, componentWorkerCount> makeDefaultComponentWorkers() {
  std::array<WorkerSpec, componentWorkerCount> specs;
  const char* const names[] = {"input", "core", "output", "ndi", "operatorMonitor"};
  // Names are assigned by position, so this list and componentWorkerCount must grow together. The
  // same spellings serve as component names in host_protocol.cpp.
  for (std::size_t i = 0; i < componentWorkerCount; ++i) specs[i].name = names[i];
  return specs;
}

// Leaves the index on the value, so the loop in parseHostOptions steps on to the next option. With
// argc 3 and index 2 there is no value left and it throws.
std::string takeOptionValue(int& index, int argc, const char* const* argv) {
  if (index + 1 >= argc) throw std::invalid_argument("missing option value");
  ++index;
  return argv[index];
}

// Reads a number the way stoll does, with leading white space and a sign allowed, but refuses text
// after the digits. " +250" gives 250; "250ms" and values outside the bounds throw the given
// message; "ms" throws the conversion error; a value beyond 64 bits throws out_of_range instead.
std::int64_t parseBoundedInteger(std::string_view value, std::int64_t minimum,
                                 std::int64_t maximum, const std::string& message) {
  std::size_t position = 0;
  while (position < value.size() && isConversionSpace(value[position])) ++position;
  bool negative = false;
  if (position < value.size() && (value[position] == '+' || value[position] == '-')) {
    negative = value[position] == '-';
    ++position;
  }
  if (position >= value.size() || !isDigit(value[position])) {
    throw std::invalid_argument("invalid stoll argument");
  }
  // The magnitude is gathered unsigned; the negative side reaches one further than the positive.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t magnitude = 0;
  for (; position < value.size() && isDigit(value[position]); ++position) {
    const auto digit = static_cast<std::uint64_t>(value[position] - '0');
    if (magnitude > (limit - digit) / 10) throw std::out_of_range("stoll argument out of range");
    magnitude = magnitude * 10 + digit;
  }
  std::int64_t result = 0;
  if (negative) {
    // A magnitude of 2^63 has no positive counterpart in int64_t, so it is mapped to INT64_MIN
    // directly; smaller ones are cast first and then negated.
    result = magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  } else {
    result = static_cast<std::int64_t>(magnitude);
  }
  if (position != value.size() || result < minimum || result > maximum) {
    throw std::invalid_argument(message);
  }
  return result;
}

// Argument 0 is the program name and is skipped. On a help request the options come back without
// validation, so the caller must look at helpRequested before using them. A bad option ahead of
// "--help" still throws, as arguments are handled strictly in order.
HostCommandLine parseHostOptions(int argc, const char* const* argv) {
  HostCommandLine commandLine;
  HostOptions& options = commandLine.options;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--help" || argument == "-h") {
      commandLine.helpRequested = true;
      return commandLine;  // the rest is not read
    }
    for (std::string_view prefix : kComponentPrefixes) {
      // Only option positions are looked at: values were already stepped over by applyOption, so
      // "--worker-arg --core-x" does not set the flag.
      if (startsWith(argument, prefix)) options.componentOptionSeen = true;
    }
    if (!applyOption(options, argument, index, argc, argv)) {
      throw std::invalid_argument("unknown or incomplete option");
    }
  }
  validate(options);
  return commandLine;
}

// Testing ndi before output is enough, because validate admits no set that holds both. The specs
// are copied, so later changes to the options do not reach the result.
std::vector<WorkerSpec> makeWorkerSpecs(const HostOptions& options) {
  using enum ComponentWorker;
  if (options.ndiWorkerGiven) {
    return {options.component(input), options.component(core), options.component(ndi),
            options.component(operatorMonitor)};
  }
  if (options.outputWorkerGiven) {
    return {options.component(input), options.component(core), options.component(output)};
  }
  return {options.genericWorker};
}

// The ranges repeat the bounds passed in applyOption and have to change with them. COMPONENT
// stands for input, core or output, the rows of kRestartOptions.
std::string hostUsageText() {
  return "talovin2-kestova-addon-host\n"
         "\n"
         "Usage:\n"
         "  talovin2-kestova-addon-host [--pipe-name \\\\.\\pipe\\NAME]\n"
         "      --controller-pid PID\n"
         "      [--worker PATH --worker-arg VALUE ...]\n"
         "    or\n"
         "      --input-worker PATH --core-worker PATH --output-worker PATH\n"
         "    or\n"
         "      --input-worker PATH --core-worker PATH --ndi-worker PATH --operator-monitor-worker "
         "PATH\n"
         "      [--input-worker-arg VALUE ...]\n"
         "      [--core-worker-arg VALUE ...]\n"
         "      [--output-worker-arg VALUE ...]\n"
         "      [--ndi-worker-arg VALUE ...]\n"
         "      [--operator-monitor-worker-arg VALUE ...]\n"
         "      [--ready-timeout-ms 100..60000]\n"
         "      [--heartbeat-timeout-ms 100..30000]\n"
         "      [--stop-timeout-ms 100..30000]\n"
         "      [--COMPONENT-restart-limit 0..10]\n"
         "      [--COMPONENT-restart-backoff-ms 10..30000]\n"
         "      [--COMPONENT-restart-backoff-max-ms 10..30000]\n"
         "      [--exit-on-disconnect]\n";
}

void printHostUsage() {
  const std::string text = hostUsageText();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kestova::addon_host
