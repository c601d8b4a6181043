#pragma once

#include <string_view>

// The complete help listing of Updater.exe, byte for byte, for program path
// "Updater.exe" and server root "https://updates.example.com".
namespace updater::golden {

inline constexpr std::string_view kHelp =
    "Usage of Updater.exe:\n"
    "  -allow-downgrade\n"
    "    \tBootstrap mode: install a signed release older than the installed one (an updater with a pinned "
    "release key refuses that otherwise)\n"
    "  -backup-dir string\n"
    "    \tapply mode: pre-computed backup directory for this swap (if empty, a timestamped one is "
    "generated under %APPDATA%\\Kaldo\\updates\\backup\\, as before). restore mode: REQUIRED — the "
    "directory to restore install-dir FROM.\n"
    "  -channel string\n"
    "    \tBootstrap mode: release channel (informational only — no server-side filtering is "
    "implemented; the manifest at --manifest-url is installed as-is) (default \"stable\")\n"
    "  -install-dir string\n"
    "    \tProgram install directory\n"
    "  -log string\n"
    "    \tOptional log file path\n"
    "  -manifest-url string\n"
    "    \tBootstrap mode: full URL to latest.json, or a bare server root (e.g. "
    "https://updates.example.com) combined with --platform\n"
    "  -mode string\n"
    "    \tOperation mode: \"apply\" (default when --package is given; local zip already downloaded "
    "by KALDO.exe), \"bootstrap\" (Updater.exe downloads the manifest+archive itself; default when "
    "--package is omitted), or \"restore\" (self-healing rollback — reverts --install-dir to a "
    "previously-made --backup-dir without touching any package/zip)\n"
    "  -no-launch\n"
    "    \tBootstrap mode: do not start KALDO.exe after a successful install\n"
    "  -package string\n"
    "    \tUpdate zip path\n"
    "  -platform string\n"
    "    \tBootstrap mode: platform identifier used to build the default manifest path "
    "releases/<platform>/latest.json (default \"win64\")\n"
    "  -relocated\n"
    "    \tInternal flag: updater was self-copied to temp\n"
    "  -restart\n"
    "    \tRestart KALDO.exe after update (default true)\n"
    "  -wait-pid int\n"
    "    \tPID to wait for before applying update\n";

}  // namespace updater::golden
