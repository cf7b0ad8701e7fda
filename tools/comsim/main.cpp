// comsim: the command-line front end of the simulation.
//
//   comsim demo              the shipped script: an AT dialogue with a Hayes modem
//   comsim run FILE          a scripted session on virtual time (script.h)
//   comsim serve             the port for outside programs: pty, RFC 2217, TCP (serve.h)
//   comsim platform-demo     the kernel alone: threads, a timer and its DPC
//
// Every run of the driver ends with the line "seed=<n> trace=<hash>"; the
// same seed gives the same line on virtual time. Exit statuses: exit_codes.h.
#include <CLI/CLI.hpp>

#include <cinttypes>
#include <cstdio>

#include "options/exit_codes.h"
#include "options/modem_spec.h"
#include "options/numbers.h"
#include "options/output.h"
#include "options/run_options.h"
#include "platform_demo.h"
#include "routine_names.h"
#include "script_modem.h"
#include "run_session.h"
#include "script.h"
#include "serve.h"
#include "sim/world.h"

#ifndef COMSIM_VERSION
// Used when the build does not define a version; --version prints it.
#define COMSIM_VERSION "unknown"
#endif

namespace {

using comsim::RunOptions;

// What the command line gave, before it is checked and turned into RunOptions.
struct Given {
  // Values stay text because the validators merely check them and Prepare parses them again. The
  // defaults are text too: a tick of 156250 units of 100 ns is 15.625 ms.
  std::string seed = "1";
  std::string tick = "156250";
  std::vector<std::string> modems;
  // Empty means not given, and Prepare then leaves the corresponding default alone.
  std::string speed, layout, line_rate;
  std::string registry, export_registry, pcap, trace, trace_kinds, json;
};

// A validator from a parse function: CLI11 prints "--option: message" and
// the usage hint, and the command exits with status 2.
template <typename F>
CLI::Validator Check(const char* what, F parse) {
  // CLI11 takes an empty string as success and anything else as the message. The parse function is
  // captured by value because the validator is called long after Check has returned.
  return CLI::Validator(
      [parse](std::string& text) {
        std::string error;
        return parse(text, &error) ? std::string() : error;
      },
      what);
}

// The parsed value is thrown away here; the check exists to refuse bad text while the command line
// is being read.
CLI::Validator SeedCheck() {
  return Check("UINT64", [](const std::string& t, std::string* e) {
    uint64_t v;
    return comsim::ParseSeed(t, &v, e);
  });
}

// Shared by platform-demo, which needs no modem, and by the three driver commands, which come here
// through AddMachineOptions.
void AddSeedAndTick(CLI::App* command, Given& g) {
  command->add_option("--seed", g.seed, "scheduler seed, an unsigned 64-bit decimal (same seed, same run)")
      ->check(SeedCheck())
      ->capture_default_str();
  command
      ->add_option("--tick", g.tick,
                   "clock tick in 100-ns units, " + std::to_string(comsim::kMinTick) + " to " +
                       std::to_string(comsim::kMaxTick))
      ->check(Check("TICK", [](const std::string& t, std::string* e) {
        int64_t v;
        return comsim::ParseBounded(t, comsim::kMinTick, comsim::kMaxTick, &v, e);
      }))
      ->capture_default_str();
}

void AddMachineOptions(CLI::App* command, Given& g, bool several_modems) {
  AddSeedAndTick(command, g);
  auto* modem = command->add_option(
      "--modem", g.modems,
      "what is plugged: loopback, hayes or script:FILE, with ,speed=full|high ,layout=NAME "
      ",line-rate=N" +
          std::string(several_modems ? " (repeat for several COM ports)" : ""));
  modem->check(Check("MODEM", [](const std::string& t, std::string* e) {
    comsim::ModemSpec s;
    return comsim::ParseModemSpec(t, &s, e);
  }));
  // An option bound to a vector would accept several values. demo and run work with one COM port,
  // so they are held to one.
  if (!several_modems) modem->expected(1);
  command->add_option("--speed", g.speed, "bus speed of the modems: full or high")
      ->check(Check("SPEED", [](const std::string& t, std::string* e) {
        usbsim::Speed s;
        return comsim::ParseSpeed(t, &s, e);
      }));
  // Built from the layout table, so a new layout shows up in the help without a change here.
  std::string layouts;
  for (const usbsim::ModemLayout& l : usbsim::ModemLayouts())
    layouts += layouts.empty() ? l.name : std::string(" ") + l.name;
  command->add_option("--layout", g.layout, "descriptor variant of the modems: " + layouts)
      ->check(Check("LAYOUT", [](const std::string& t, std::string* e) {
        return comsim::CheckLayout(t, e);
      }));
  command
      ->add_option("--line-rate", g.line_rate,
                   "bytes per second the modems' lines carry to the host (0: from the baud rate)")
      ->check(Check("N", [](const std::string& t, std::string* e) {
        uint32_t v;
        return comsim::ParseLineRate(t, &v, e);
      }));
  command->add_option("--registry", g.registry, "apply FILE.reg to the default machine first")
      ->check(CLI::ExistingFile);
  command->add_option("--export-registry", g.export_registry,
                      "save the machine's registry to FILE.reg afterwards");
  command->add_option("--pcap", g.pcap, "write the USB capture to FILE (pcap; - for standard output)");
  command->add_option("--trace", g.trace,
                      "write the kernel, IRP and URB trace to FILE (- for standard output)");
  command->add_option("--trace-kinds", g.trace_kinds,
                      "only these kinds in the trace, comma-separated: usb.urb,io,dpc* ...");
  command->add_option("--json", g.json, "write the summary as JSON to FILE (- for standard output)");
}

// Turns what was given into RunOptions and opens every output file; on a
// failure prints why and returns the exit status.
int Prepare(const Given& g, RunOptions* o) {
  std::string error;
  // Text from the command line has passed the same parsers as validators, so their results are not
  // tested again. The error string gets its use further down, when files are opened.
  comsim::ParseSeed(g.seed, &o->seed, &error);
  comsim::ParseBounded(g.tick, comsim::kMinTick, comsim::kMaxTick, &o->tick_100ns, &error);
  // Collects --speed, --layout and --line-rate in one spec. It is applied to each --modem after
  // parsing, and is also kept as default_modem, from which main makes a modem when none was named.
  comsim::ModemSpec defaults;
  if (!g.speed.empty()) comsim::ParseSpeed(g.speed, &defaults.speed, &error);
  if (!g.layout.empty()) defaults.layout = g.layout;
  if (!g.line_rate.empty()) comsim::ParseLineRate(g.line_rate, &defaults.line_rate, &error);
  for (const std::string& m : g.modems) {
    comsim::ModemSpec s;
    comsim::ParseModemSpec(m, &s, &error);
    o->modems.push_back(s);
  }
  o->default_modem = defaults;
  for (comsim::ModemSpec& s : o->modems) comsim::ApplyModemDefaults(&s, defaults);
  o->registry_file = g.registry;
  o->export_registry = g.export_registry;
  o->pcap_path = g.pcap;
  if (!g.trace_kinds.empty()) {
    std::string kinds = g.trace_kinds;
    // For "usb.urb,io" the first pass finds the comma at 7 and stores "usb.urb"; the second starts
    // at 8, finds none, takes the end at 10 and stores "io"; start becomes 11 and the loop ends.
    // Empty pieces, as in "a,,b" or after a trailing comma, are skipped.
    for (size_t start = 0; start <= kinds.size();) {
      size_t comma = kinds.find(',', start);
      if (comma == std::string::npos) comma = kinds.size();
      if (comma > start) o->trace_filter.kinds.push_back(kinds.substr(start, comma - start));
      start = comma + 1;
    }
    if (g.trace.empty()) {
      std::fprintf(stderr, "comsim: --trace-kinds filters --trace FILE, which is missing\n"
                           "Run with --help for more information.\n");
      return comsim::kExitUsage;
    }
  }

  // Each comparison adds 0 or 1. Two outputs on one stream would mix and neither could be read
  // back, so more than one is refused.
  int to_stdout = (g.trace == "-") + (g.json == "-") + (g.pcap == "-") + (g.export_registry == "-");
  if (to_stdout > 1) {
    std::fprintf(stderr, "comsim: only one of --trace, --json, --pcap and --export-registry can "
                         "write to standard output\nRun with --help for more information.\n");
    return comsim::kExitUsage;
  }
  // The registry is exported by path later on, so the dash becomes a path that leads to standard
  // output. The trial opening below is skipped for it.
  if (g.export_registry == "-") o->export_registry = "/dev/stdout";
  // Opening before the run means a bad path is reported before any simulation work. An empty path
  // counts as success. With a null out the file is merely tried and dropped on return, and the
  // later writer opens the path itself.
  auto open = [&](const char* what, const std::string& path, bool binary,
                  std::unique_ptr<comsim::OutputFile>* out) {
    if (path.empty()) return true;
    auto f = std::make_unique<comsim::OutputFile>();
    if (!f->Open(what, path, binary, &error)) return false;
    // The capture itself is written by the bus, which opens the path again.
    if (out) *out = std::move(f);
    return true;
  };
  if (!open("--trace", g.trace, false, &o->trace) || !open("--json", g.json, false, &o->json) ||
      !open("--pcap", g.pcap, true, nullptr) ||
      (g.export_registry != "-" && !open("--export-registry", g.export_registry, false, nullptr))) {
    // The choice of status below searches the message for the word "terminal", so rewording that
    // message in OutputFile can change the exit status.
    std::fprintf(stderr, "comsim: %s\n", error.c_str());
    // A terminal asked to take a capture is a usage error; a file that
    // cannot be created is an output error.
    return error.find("terminal") != std::string::npos ? comsim::kExitUsage : comsim::kExitOutput;
  }
  // With data on standard output, the readable text moves to standard error so that the two do not
  // mix.
  if (to_stdout) comsim::SetText(stderr);
  // Exit statuses are zero or above, so -1 tells main to carry on.
  return -1;
}

// Closes the outputs and standard output; a failed write makes the status 5.
int Finish(RunOptions& o, int status) {
  std::string error;
  bool ok = true;
  for (auto* f : {&o.trace, &o.json}) {
    // A failure does not stop the loop: the other file is still closed and its own error printed.
    if (*f && !(*f)->Close(&error)) {
      std::fprintf(stderr, "comsim: %s\n", error.c_str());
      ok = false;
    }
  }
  if (!comsim::FlushStandardOutput(&error)) {
    std::fprintf(stderr, "comsim: %s\n", error.c_str());
    ok = false;
  }
  // The condition groups as (ok or status not clean). A run that already failed keeps its status,
  // and an output error replaces just a clean one: clean with a failed write gives kExitOutput,
  // findings with a failed write stay findings.
  return ok || status != comsim::kExitClean ? status : comsim::kExitOutput;
}

// A modem script is read before the run, so that a bad one is a usage error.
int CheckModemScripts(const RunOptions& o) {
  for (const comsim::ModemSpec& m : o.modems) {
    // Other kinds of modem have no file to read.
    if (m.kind != comsim::ModemSpec::Kind::Script) continue;
    comsim::ModemScript script;
    std::string error;
    if (!comsim::LoadModemScript(m.script_path, &script, &error)) {
      std::fprintf(stderr, "comsim: %s\n", error.c_str());
      return comsim::kExitUsage;
    }
  }
  // As in Prepare, -1 means no objection.
  return -1;
}

}  // namespace

// Declares the four subcommands, parses, then branches. demo, run and serve share Prepare,
// CheckModemScripts and Finish; serve leaves for Serve, while demo and run each obtain a Script
// and meet again in RunScript. platform-demo uses none of this and creates its World here.
int main(int argc, char** argv) {
  CLI::App app{"comsim: a USB modem's serial-port driver on a simulated kernel"};
  // Exactly one subcommand is needed; a bare comsim is a usage error.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("comsim ") + COMSIM_VERSION);
  app.footer(comsim::kExitCodeHelp);

  // CLI11 stores into these fields by reference, so each command has its own Given, and it must
  // stay in place until the parse is over.
  Given demo_given;
  CLI::App* demo = app.add_subcommand(
      "demo", "plug in a Hayes AT modem, talk to it through its COM port, unplug it "
              "(the shipped script tools/comsim/scripts/demo.txt)");
  AddMachineOptions(demo, demo_given, false);

  Given run_given;
  std::string script_path;
  CLI::App* run = app.add_subcommand("run", "run a session script on virtual time");
  run->add_option("FILE", script_path, "the script (- for standard input)")->required();
  AddMachineOptions(run, run_given, false);
  run->footer(
      "Script commands, one a line ('#' comments; TEXT a word or a \"quoted\\r\\n\" string):\n"
      "  modem KIND[,OPTIONS]  open  close  send TEXT  expect TEXT [within 3s]  delay 1.5s\n"
      "  set-baud N  format 8N1  flow none|rtscts|dtrdsr|xonxoff  dtr|rts|break on|off\n"
      "  expect-lines +dsr -ring ... [within D]  wait-mask cts dsr ... [within D]\n"
      "  purge rx tx rxabort txabort  unplug  replug  remote-send TEXT\n"
      "  remote-expect TEXT [within D]  ring  remote-hangup\n"
      "  sleep [S1|S2|S3|S4]  wake  wake-on-ring on|off\n\n" +
      std::string(comsim::kExitCodeHelp));

  Given serve_given;
  comsim::ServeOptions serve_options;
  std::string rfc2217, tcp, duration;
  CLI::App* serve = app.add_subcommand(
      "serve", "run in real time and hold each modem's COM port for outside programs");
  AddMachineOptions(serve, serve_given, true);
  serve->add_flag("--pty", serve_options.pty, "a pseudo-terminal for each port (its path is printed)");
  serve->add_option("--link", serve_options.links,
                    "a symbolic link PATH to each port's pseudo-terminal, in the order of --modem");
  // One validator serves both --rfc2217 and --tcp. The texts are parsed again into serve_options
  // once serve is known to be the command.
  auto address_check = Check("[HOST:]PORT", [](const std::string& t, std::string* e) {
    comsim::ListenAddress a;
    return comsim::ParseListenAddress(t, &a, e);
  });
  serve->add_option("--rfc2217", rfc2217,
                    "an RFC 2217 (Telnet Com Port Control) server at [HOST:]PORT, 127.0.0.1 by "
                    "default; the next ports for further modems; 0 lets the system choose")
      ->check(address_check);
  serve->add_option("--tcp", tcp, "a raw TCP socket for data alone at [HOST:]PORT, as --rfc2217")
      ->check(address_check);
  serve->add_option("--for", duration, "stop after this long (250ms, 10s, 5min); else at a signal")
      ->check(Check("DURATION", [](const std::string& t, std::string* e) {
        int64_t v;
        return comsim::ParseDuration(t, &v, e);
      }));

  bool platform_trace = false;
  std::string platform_seed = "1", platform_tick = "156250";
  CLI::App* platform = app.add_subcommand(
      "platform-demo", "run the kernel demonstration (threads, timer, DPC) and print its trace");
  Given platform_given;
  AddSeedAndTick(platform, platform_given);
  // A plain flag here, unlike the --trace FILE of the other commands: the dump goes to standard
  // output.
  platform->add_flag("--trace", platform_trace, "print the whole trace instead of its tail");

  // Help and version requests arrive as CLI::Success, which derives from ParseError and so has to
  // be caught first. For real errors app.exit prints the message, and its own code is replaced by
  // kExitUsage.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return comsim::kExitUsage;
  }

  if (demo->parsed() || run->parsed() || serve->parsed()) {
    comsim::NameRoutinesFromSymbols();
    // Picks the Given that the parse filled; those of the other commands still hold their
    // defaults.
    const Given& g = demo->parsed() ? demo_given : run->parsed() ? run_given : serve_given;
    RunOptions options;
    int status = Prepare(g, &options);
    if (status >= 0) return status;

    if (serve->parsed()) {
      options.command = "serve";
      if (!rfc2217.empty()) {
        std::string e;
        comsim::ParseListenAddress(rfc2217, &serve_options.rfc2217, &e);
      }
      if (!tcp.empty()) {
        std::string e;
        comsim::ParseListenAddress(tcp, &serve_options.tcp, &e);
      }
      // The time is stored in 100-ns units: 250ms becomes 2,500,000. Without --for the default in
      // serve_options stands.
      if (!duration.empty()) {
        std::string e;
        comsim::ParseDuration(duration, &serve_options.duration_100ns, &e);
      }
      // Without --modem one port is still served, built from --speed, --layout and --line-rate.
      if (options.modems.empty()) {
        options.modems.push_back(options.default_modem);
      }
      if (!serve_options.pty && !serve_options.rfc2217.given && !serve_options.tcp.given) {
        std::fprintf(stderr, "comsim serve: no way in: give --pty, --rfc2217 or --tcp\n"
                             "Run with --help for more information.\n");
        return comsim::kExitUsage;
      }
      // Links point to pseudo-terminals, so --link beside a network way in switches those on as
      // well.
      if (!serve_options.links.empty() && !serve_options.pty) serve_options.pty = true;
      // Compared after the default modem was added, so a single --link works without any --modem.
      // Fewer links than modems are accepted.
      if (serve_options.links.size() > options.modems.size()) {
        std::fprintf(stderr, "comsim serve: %zu --link for %zu modem(s)\n"
                             "Run with --help for more information.\n",
                     serve_options.links.size(), options.modems.size());
        return comsim::kExitUsage;
      }
      if ((status = CheckModemScripts(options)) >= 0) return status;
      return Finish(options, comsim::Serve(serve_options, options));
    }

    comsim::Script script;
    std::string error;
    if (demo->parsed()) {
      options.command = "demo";
      // The demo's script is part of the program, so its result is not tested, whereas a script
      // named by the user may be missing or malformed.
      comsim::ParseScript("demo", comsim::DemoScript(), &script, &error);
    } else {
      options.command = "run " + script_path;
      if (!comsim::LoadScript(script_path, &script, &error)) {
        std::fprintf(stderr, "comsim run: %s\n", error.c_str());
        return comsim::kExitUsage;
      }
    }
    // Records the modems as typed, so the command reads for instance "run s.txt --modem hayes".
    for (const std::string& m : g.modems) options.command += " --modem " + m;
    // The command line wins over the script's modem line, which wins over the bare defaults. A
    // modem from the script also gets --speed, --layout and --line-rate applied through
    // ApplyModemDefaults.
    if (options.modems.empty()) {
      if (script.has_modem) {
        comsim::ModemSpec s = script.modem;
        comsim::ApplyModemDefaults(&s, options.default_modem);
        options.modems.push_back(s);
      } else {
        options.modems.push_back(options.default_modem);
      }
    }
    if ((status = CheckModemScripts(options)) >= 0) return status;
    return Finish(options, comsim::RunScript(script, options));
  }

  if (platform->parsed()) {
    sim::WorldOptions w;
    std::string error;
    comsim::ParseSeed(platform_given.seed, &w.seed, &error);
    comsim::ParseBounded(platform_given.tick, comsim::kMinTick, comsim::kMaxTick, &w.tick_100ns,
                         &error);
    w.fail_on_finding = true;
    sim::World world(w);
    sim::RunOutcome outcome = comsim::RunPlatformDemo(world);
    if (platform_trace) {
      std::fputs(world.TraceDump().c_str(), stdout);
    } else {
      // The tail keeps the normal output short; the hash printed at the end is the same either
      // way.
      std::printf("last 40 trace events:\n");
      std::fputs(world.TraceTail(40).c_str(), stdout);
    }
    for (const sim::Finding& f : world.findings())
      std::fprintf(stderr, "finding %s in %s: %s\n", f.rule.c_str(), f.fiber.c_str(),
                   f.detail.c_str());
    if (!world.findings().empty())
      std::fprintf(stderr, "replay with: comsim platform-demo --seed %" PRIu64 "\n", world.seed());
    // Padded to 16 hexadecimal digits, the full width of 64 bits, so two runs can be compared as
    // text.
    std::printf("seed=%" PRIu64 " trace=%016" PRIx64 "\n", world.seed(), world.TraceHash());
    // An unfinished run outranks findings: if both happen the status is kExitIncomplete, and the
    // findings have already been printed above.
    int status = outcome != sim::RunOutcome::Completed ? comsim::kExitIncomplete
                 : world.findings().empty()            ? comsim::kExitClean
                                                       : comsim::kExitFindings;
    std::string error2;
    if (!comsim::FlushStandardOutput(&error2)) {
      std::fprintf(stderr, "comsim: %s\n", error2.c_str());
      // The same precedence as in Finish: a status other than zero is kept, and a failed flush
      // shows just after a clean run.
      return status ? status : comsim::kExitOutput;
    }
    return status;
  }
  return comsim::kExitClean;
}
