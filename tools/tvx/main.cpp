// tvx, the archive tool for Tolvex archives: the command line.
//
// CLI11 reports parse errors by exception; they are caught here and end with EXIT_USAGE,
// naming the option at fault (and the closest known one, for a misspelt name). Everything
// below the command line returns statuses.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "tools/tvx/commands.h"
#include "tools/tvx/common.h"
#include "tools/tvx/signals.h"

namespace {

// The help constants become CLI11 footers in run(), which `tvx COMMAND --help` prints after the
// generated option list. Line breaks are set by hand, so keep added text to the same width. They
// promise behaviour that lives behind the run functions called at the end of run(): a change there
// needs the matching sentence here.
constexpr const char* CREATE_HELP =
    "Creates a Tolvex archive with one pack per --pack NUMBER=DIR.\n"
    "\n"
    "A pack holds the regular files below DIR, sorted by name within each directory and\n"
    "taken depth first; each is named by its path relative to DIR with backslashes between\n"
    "directories, and carries the file's modification time. Each file is bzip2-compressed,\n"
    "or stored where bzip2 would make it bigger (--method auto, the default); --method\n"
    "bzip2 or stored (--stored) takes one method for all. With --stub, the executable (a\n"
    "Tolvex stub) goes in front and the result is a self-extracting file.\n"
    "\n"
    "Below DIR:\n"
    "  - a symbolic link to a regular file is archived as that file, under the link's name;\n"
    "  - a symbolic link to a directory, or to nothing, is not followed and is skipped;\n"
    "  - devices, FIFOs and sockets are skipped;\n"
    "  - directories are not stored: a directory without files is skipped;\n"
    "  - --exclude PATTERN leaves out what it matches (see tvx(1));\n"
    "the first ten skips are noted (--verbose: all, --quiet: none).\n"
    "\n"
    "Names the format or OS/2 file systems cannot hold are errors that name the file, and\n"
    "no archive is written: more than 255 characters (with --prefix), a control character\n"
    "or one of \" < > | * ? : \\, a name ending in a dot or a blank, a character that the\n"
    "archive's code page (850, or --codepage N) cannot hold, and two names of a pack that\n"
    "differ only in case (--exclude, which matches case exactly, keeps one). Every file\n"
    "carries its check value, stored ones too; times are no later than SOURCE_DATE_EPOCH,\n"
    "when set. The archive stops as soon as it would pass 2 GB, naming the file.\n"
    "\n"
    "The archive is written under a temporary name beside ARCHIVE and renamed when\n"
    "complete; an interrupted run (Ctrl-C, SIGTERM, SIGHUP) leaves nothing behind. An\n"
    "existing ARCHIVE is replaced only when it is a regular file, and keeps its mode; a\n"
    "device or FIFO (/dev/stdout) is written into; anything else is refused.\n"
    "\n"
    "Files are compressed on -j N threads (default: every processor tvx may use; 1: one\n"
    "thread), a large file in pieces of one bzip2 block joined into one stream; the archive\n"
    "is the same whatever N.";

// The fallback to the installed stub isn't resolved in this file: without --stub, run() hands
// runSfx an empty stub name.
constexpr const char* SFX_HELP =
    "Joins a Tolvex stub and an archive into a self-extracting file OUT.\n"
    "\n"
    "Without --stub, the os2stub installed with tvx (in tvx's own directory) is taken;\n"
    "--verbose says which. EXE must be a stub of ours (it carries the stub's module\n"
    "description) without an archive. Every pack position moves by the stub's size, the stub size "
    "is set in both\n"
    "header copies (the front copy keeps revision 3, the trailing copy revision 4), the\n"
    "padding before the trailing copy is made anew; all else is copied byte for byte. A\n"
    "revision-3 archive without extension and trailing copy gets both. An ARCHIVE that is\n"
    "already self-extracting has its stub replaced (a note says so). OUT may be ARCHIVE.";

constexpr const char* LIST_HELP =
    "Lists the archive: its revision, stub size, script size (packed and unpacked),\n"
    "extended data, path prefix, and each pack with each of its files: method, packed and\n"
    "unpacked size, check value (- for none), modification time (local time) and name.\n"
    "Names that extraction refuses are warned about. A cut-short archive is listed as far\n"
    "as it goes, with where it ends (exit status 1). --json prints one JSON object instead.\n"
    "Names are shown in the locale's encoding (in UTF-8 in JSON), converted from the\n"
    "archive's code page (850, or --codepage N).";

constexpr const char* TEST_HELP =
    "Decompresses every file of every pack without writing it, and checks its size and\n"
    "check value; decompression stops at the file's size. The check value (a CRC with\n"
    "polynomial 0xEBD88320, started at 0xFFFFFFFF, not inverted) is checked unless it is 0:\n"
    "tvx writes it for every file, stored ones too; other writers leave 0 in stored files\n"
    "(read whole, counted as not checked) and no true value in bzip2 files over 900000\n"
    "bytes (a mismatch there is a warning, unless tvx wrote the archive). Names that\n"
    "extraction refuses are failures. Prints each\n"
    "failure; the exit status is 1 if there was one. Files are decoded once each, on -j N\n"
    "threads (default: every processor tvx may use; 1: one thread).";

constexpr const char* EXTRACT_HELP =
    "Extracts one pack (--pack NUMBER) into DIR (default: the working directory), or every\n"
    "pack (--all), each into DIR/NUMBER; without either, everything: one pack straight\n"
    "into DIR, several as --all does. DIR is made when missing. PATTERN... chooses members\n"
    "by name as the locale spells it: * and ? as wildcards, \\ or / between directories,\n"
    "letters exactly; a directory's name takes what is below it. Quote patterns for the\n"
    "shell: 'docs\\*'.\n"
    "\n"
    "Nothing is extracted when a name is refused (it would lead out of DIR, or holds what\n"
    "OS/2 refuses), a directory on the way is a symbolic link or a file, or an existing\n"
    "file would be replaced: the first one is named. On a terminal an existing file is\n"
    "asked about instead: [y]es, [n]o, [A]ll, [N]one. --overwrite replaces existing files\n"
    "(read-only ones too; not links or directories); --skip-existing keeps them and does\n"
    "not decode them. Names match existing entries without regard to case, as on OS/2.\n"
    "Where tar, 7z and unzip differ, tvx follows the one that loses no data: nothing is\n"
    "replaced unasked (tar would), as unzip and 7z ask.\n"
    "\n"
    "Every directory and file is opened below DIR without following links. Each file is\n"
    "written under a temporary name and renamed when whole, with its modification time;\n"
    "its mode follows the umask, with execute bits for .EXE, .COM, .CMD and .BAT only. A\n"
    "file whose data are damaged, or longer than its size, leaves nothing under its name\n"
    "(--keep-damaged keeps what was decoded) and the exit status is 1.\n"
    "\n"
    "Files are decoded once each, checked while they are, and small ones written, on -j N\n"
    "threads (default: every processor tvx may use; 1: one thread); they are renamed into\n"
    "place in archive order.";

constexpr const char* SCRIPT_HELP = "Prints the archive's decompressed installation script.";

// The options of one command, for the command line and for naming a misspelt one.
struct OptionName {
    const char* names;  // as CLI11 takes them: "-C,--directory"
    bool value;         // takes a value
};

// What one command accepts beyond the options in COMMON, which unknownWord appends itself. A
// command without options of its own, such as script, still needs an entry, or findCommand would
// not know it.
struct CommandOptions {
    const char* name;
    std::vector<OptionName> options;
};

const std::vector<OptionName> COMMON = {
    {"-q,--quiet", false}, {"-v,--verbose", false}, {"--version", false}, {"-h,--help", false}};

// Must agree with the add_option and add_flag calls in run(). CLI11 never reads this table;
// unknownWord does, after a failed parse. An option registered there but left out here would be
// called unknown as soon as the command line had some other error, and a wrong value flag would
// make the scan take a value for an option, or skip a real one. The order matters a little too:
// closest() settles ties in favour of the earlier entry.
const std::vector<CommandOptions> COMMANDS = {
    {"create",
     {{"--pack", true},
      {"--script", true},
      {"--stored", false},
      {"--method", true},
      {"--prefix", true},
      {"--ext-data", true},
      {"--stub", true},
      {"--exclude", true},
      {"--codepage", true},
      {"-j,--jobs", true}}},
    {"sfx", {{"--stub", true}}},
    {"list", {{"--json", false}, {"--codepage", true}}},
    {"test", {{"-j,--jobs", true}, {"--codepage", true}}},
    {"extract",
     {{"--pack", true},
      {"--all", false},
      {"-C,--directory", true},
      {"--overwrite", false},
      {"--skip-existing", false},
      {"--keep-damaged", false},
      {"--exclude", true},
      {"--codepage", true},
      {"-j,--jobs", true}}},
    {"script", {}},
};

// Cuts a CLI11 name list at its commas, so that each spelling can be compared alone:
// "-C,--directory" gives "-C" and "--directory". A text without a comma comes back as one part.
std::vector<std::string> split(const char* names) {
    std::vector<std::string> parts;
    std::string all = names;
    size_t start = 0;
    // The loop has no condition of its own because the part behind the last comma must be stored
    // too: the end is tested after push_back. With no comma left, the length handed to substr is
    // larger than what remains, and substr cuts it to the rest of the text.
    for (size_t comma = all.find(',');; comma = all.find(',', start)) {
        parts.push_back(all.substr(start, comma - start));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return parts;
}

// Edit distance (Levenshtein): the fewest single-character insertions, deletions and replacements
// that turn a into b. Two swapped letters count as two edits, so "tset" is 2 away from "test". One
// row of the usual table is kept and overwritten for each character of a. For "lst" and "list" the
// row goes 0 1 2 3 4, then 1 0 1 2 3, then 2 1 1 1 2, then 3 2 2 2 1, and the last cell, 1, is the
// result.
size_t distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    // Row for an empty a: reaching the first j characters of b takes j insertions.
    for (size_t j = 0; j <= b.size(); j++) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); i++) {
        // Holds the cell above and to the left. Writing row[0] destroys it, so it has to be saved
        // first.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            // Saved before the cell is overwritten, since the next column needs the old value as
            // its diagonal. In the min, row[j] is still the previous row's value (a deletion),
            // while row[j - 1] already belongs to this row (an insertion).
            size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The candidate with the smallest distance, however far away it is: there is no threshold, so some
// suggestion is made even for a word that resembles nothing. The result is empty only for an empty
// list.
std::string closest(const std::string& word, const std::vector<std::string>& known) {
    std::string best;
    size_t bestDistance = SIZE_MAX;
    for (const std::string& candidate : known) {
        size_t d = distance(word, candidate);
        // Strictly smaller, so the first of equals wins: "lest" is one edit from both "list" and
        // "test", and "list" is suggested because it stands earlier in COMMANDS.
        if (d < bestDistance) {
            best = candidate;
            bestDistance = d;
        }
    }
    return best;
}

// Exact match, case included. The pointer leads into the constant COMMANDS table and so stays
// valid for the whole run; null means that the word is no command.
const CommandOptions* findCommand(const std::string& name) {
    for (const CommandOptions& command : COMMANDS) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

// Options every command shares, which may also stand before the command.
const std::vector<OptionName> SHARED = {
    {"-q,--quiet", false}, {"-v,--verbose", false}, {"-j,--jobs", true}};

// Where the command stands: behind the shared options that may come first; argc when there
// is none.
int commandIndex(int argc, char** argv) {
    // argv[0] is the program, so the scan starts behind it. It stops at the first word that is no
    // shared option, whether or not that word is a command: for `tvx --version` it returns 1, and
    // the callers look the word up themselves. For `tvx -j 2 test a.tvx` it steps from 1 to 3 and
    // returns 3.
    int i = 1;
    while (i < argc) {
        std::string word = argv[i];
        std::string name = word.substr(0, word.find('='));
        bool takesValue = false;
        bool found = false;
        for (const OptionName& option : SHARED) {
            for (const std::string& known : split(option.names)) {
                if (known == name) {
                    found = true;
                    takesValue = option.value;
                }
            }
        }
        // An attached number makes the whole word the name, so "-j4" can't match "-j" in SHARED
        // and is recognised by its beginning. takesValue stays false, so just this one word is
        // skipped.
        if (!found && word.size() > 2 && word.rfind("-j", 0) == 0) {
            found = true;  // -j4
        } else if (!found) {
            return i;
        }
        // "-j 2" and "--jobs 2" take the next word; "-j2" and "--jobs=2" hold their value.
        i += takesValue && word == name ? 2 : 1;
    }
    // Returned instead of i, which can be argc + 1 when the line ends in a bare "-j": the step of
    // two then jumps over the end.
    return argc;
}

// The first word of the command line that names no command or option, as a usage error
// ("SUBJECT: what is wrong"); "" when every word is known (CLI11's error is then put in
// the same words).
std::string unknownWord(int argc, char** argv, std::string& command) {
    // Nothing to look at when no command was given; CLI11's own error says that, and inOurWords
    // phrases it.
    int at = commandIndex(argc, argv);
    if (at >= argc) {
        return "";
    }
    std::vector<std::string> commandNames;
    for (const CommandOptions& entry : COMMANDS) {
        commandNames.push_back(entry.name);
    }
    std::string first = argv[at];
    const CommandOptions* found = findCommand(first);
    if (found == nullptr) {
        // A dash in the command's place means an option before the command. The names accepted
        // here are wider than SHARED, since help and version may stand there as well. A known name
        // yields "", so the fault must lie elsewhere and CLI11's error is used.
        if (first.rfind('-', 0) == 0) {
            std::string name = first.substr(0, first.find('='));
            std::vector<std::string> own = {"-h", "--help",    "--version", "-q",    "--quiet",
                                            "-v", "--verbose", "-j",        "--jobs"};
            if (std::find(own.begin(), own.end(), name) != own.end()) {
                return "";
            }
            return name + ": unknown option; did you mean '" + closest(name, own) +
                   "'? (or a command: create, sfx, list, test, extract, script)";
        }
        return first + ": unknown command; did you mean '" + closest(first, commandNames) + "'?";
    }
    // Set only from here on, once the command is known to exist. Until then it keeps the caller's
    // empty string, so usage() reports an unknown command as plain "tvx: ..." and points to `tvx
    // --help`.
    command = found->name;
    // A copy, because COMMON is appended and COMMANDS is constant. The `known` list built from it
    // holds every spelling separately, as candidates for closest().
    std::vector<OptionName> options = found->options;
    options.insert(options.end(), COMMON.begin(), COMMON.end());
    std::vector<std::string> known;
    for (const OptionName& option : options) {
        for (const std::string& name : split(option.names)) {
            known.push_back(name);
        }
    }
    for (int i = at + 1; i < argc; i++) {
        std::string word = argv[i];
        // By the usual convention, everything behind "--" is a positional argument even with a
        // leading dash, so no later word can be a misspelt option.
        if (word == "--") {
            break;
        }
        // Positional arguments, and a lone "-", are not options and can't be misspelt ones.
        if (word.size() < 2 || word[0] != '-') {
            continue;
        }
        // Cut at the first equals sign, so that "--method=stored" is looked up as "--method". A
        // second one, as in "--pack=1=DIR", belongs to the value.
        std::string name = word.substr(0, word.find('='));
        bool takesValue = false;
        bool found = false;
        for (const OptionName& option : options) {
            for (const std::string& known : split(option.names)) {
                if (known == name) {
                    found = true;
                    takesValue = option.value;
                }
            }
        }
        bool jobs = name == "-j" || name == "--jobs" ||
                    (name.size() > 2 && name.rfind("-j", 0) == 0 &&
                     name.find_first_not_of("0123456789", 2) == std::string::npos);
        if (!found && jobs) {
            return "-j: " + command + " has no threads to set";
        }
        if (!found) {
            return name + ": unknown option; did you mean '" + closest(name, known) + "'?";
        }
        // Pack numbers may be negative: in `--pack -3=DIR` the word "-3=DIR" would otherwise be
        // reported as an unknown option. With "--pack=-3=DIR" the value is in the same word and
        // nothing is skipped. An option that ends the line moves i past argc, which just ends the
        // loop.
        if (takesValue && word.find('=') == std::string::npos) {
            i++;  // its value, whatever it looks like
        }
    }
    return "";
}

// Adds the options every command has.
void addCommon(CLI::App* command, bool& quiet, bool& verbose) {
    // CLI11 keeps references and writes through them while parsing, so the variables must live
    // until app.parse returns. All commands can share one pair because only one command is
    // accepted per run. The same holds for addJobs and addCodePage.
    command->add_flag("-q,--quiet", quiet, "Print errors only");
    command->add_flag("-v,--verbose", verbose, "Print every file as it is handled");
    command->set_version_flag("--version", tvx::VERSION_TEXT);
}

// Adds -j N, --jobs N: the workers of a command that compresses or decompresses.
void addJobs(CLI::App* command, std::string& jobs) {
    command
        ->add_option("-j,--jobs", jobs,
                     "Work on N threads (default: the processors tvx may use; 1: sequential)")
        ->type_name("N");
}

// Adds --codepage N: the code page of the names in the archive.
void addCodePage(CLI::App* command, std::string& codePage) {
    command
        ->add_option("--codepage", codePage, "The code page of names in the archive (default: 850)")
        ->type_name("N");
}

// "" or the usage error of a --codepage value; opens the code page.
std::string openCodePage(const std::string& text) {
    // Without --codepage the default is opened, also for commands that lack the option, since
    // run() calls this for each of them.
    int number = tvx::DEFAULT_CODE_PAGE;
    if (!text.empty()) {
        // At most five digits, so an accepted number is no greater than 99999. The digits are
        // gathered from the left: "437" becomes 4, then 43, then 437. One character that is no
        // digit clears the flag for good, and "0" is caught by the lower bound.
        bool digits = text.size() <= 5;
        number = 0;
        for (char c : text) {
            digits = digits && c >= '0' && c <= '9';
            number = number * 10 + (c - '0');
        }
        if (!digits || number < 1) {
            return "--codepage " + text + ": expected the number of a code page, such as 850";
        }
    }
    // Well-formed is not enough: the number must also be one that iconv can convert. Opening
    // changes the shared tvx::codePage() object, which is the lasting result of this function.
    if (!tvx::codePage().open(number)) {
        return "--codepage " + std::to_string(number) +
               ": iconv has no code page of that number (CP" + std::to_string(number) + ")";
    }
    return "";
}

// "" or the usage error of a -j value; `workers` 0 when none was given.
std::string parseJobs(const std::string& text, unsigned& workers) {
    // Zero stands for "no -j given" and is what the commands receive in that case. An explicit "-j
    // 0" is refused below, so the two can't be confused. On an error workers stays 0.
    workers = 0;
    if (text.empty()) {
        return "";
    }
    unsigned value = 0;
    // Four characters at most, leading zeros included: "0001" is accepted as 1, "00001" is
    // refused. The loop may still run over a longer or non-numeric text, because unsigned
    // arithmetic wraps without harm and a cleared flag rejects the value whatever it came to.
    bool digits = text.size() <= 4;
    for (char c : text) {
        digits = digits && c >= '0' && c <= '9';
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits || value < 1 || value > tvx::JOBS_MAX) {
        return "-j " + text + ": the number of threads must be a whole number from 1 to " +
               std::to_string(tvx::JOBS_MAX);
    }
    workers = value;
    return "";
}

// CLI11's parse error as "SUBJECT: what is wrong", as tvx says its own usage errors.
std::string inOurWords(const CLI::ParseError& error) {
    std::string name = error.get_name();
    std::string message = error.what();
    // Tested before the general " is required" case, which this message also ends in; it would
    // otherwise come out as "A subcommand: missing".
    if (message == "A subcommand is required") {
        return "a command is required: create, sfx, list, test, extract or script";
    }
    const std::string required = " is required";
    // "ARCHIVE is required" becomes "ARCHIVE: missing". The size comparison comes first because
    // the subtraction that follows would wrap for a message shorter than the suffix; it also
    // ensures that a subject is left.
    if (name == "RequiredError" && message.size() > required.size() &&
        message.compare(message.size() - required.size(), required.size(), required) == 0) {
        return message.substr(0, message.size() - required.size()) + ": missing";
    }
    size_t colon = message.find(": ");
    if ((name == "ExtrasError" || message.rfind("The following argument", 0) == 0) &&
        colon != std::string::npos) {
        // CLI11 puts the surplus words behind the colon, so these become the subject: "The
        // following argument was not expected: x" turns into "x: not expected ...".
        return message.substr(colon + 2) + ": not expected (more arguments than the command takes)";
    }
    if (name == "ArgumentMismatch" && colon != std::string::npos) {
        return message.substr(0, colon) + ": a value is missing";
    }
    return message;
}

// Prints the error and returns the exit status, so that callers can write `return usage(...)`.
// With command "create" the first line starts "tvx create: " and the hint names `tvx create
// --help`; with an empty command the extra blank is dropped in both places.
int usage(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "tvx%s%s: %s\nRun 'tvx%s%s --help' for more information.\n",
                 command.empty() ? "" : " ", command.c_str(), message.c_str(),
                 command.empty() ? "" : " ", command.c_str());
    return tvx::EXIT_USAGE;
}

// Registers all options, parses, merges the shared options given before the command, checks the
// values, and then runs exactly one command. Usage errors are all returned before a command
// starts.
int run(int argc, char** argv) {
    CLI::App app{
        "tvx: creates, lists, tests and extracts Tolvex archives, and makes "
        "self-extracting files.",
        "tvx"};
    app.footer(
        "create, test and extract work on every processor tvx may use; -j N (--jobs N) sets\n"
        "the number of threads, 1 for one. -q, -v and -j may stand before the command too.\n"
        "Where tar, 7z and unzip differ, tvx does what loses no data: an existing file is\n"
        "never replaced unasked. 'tvx COMMAND --help' tells more.");
    app.set_version_flag("--version", tvx::VERSION_TEXT);
    // Exactly one command per run. The variables shared between commands and the final else of the
    // dispatch below rely on it.
    app.require_subcommand(1);
    bool quiet = false;
    bool verbose = false;

    tvx::CreateOptions create;
    CLI::App* createCommand = app.add_subcommand("create", "Create an archive from directories");
    createCommand->footer(CREATE_HELP);
    createCommand->add_option("ARCHIVE", create.archive, "The archive to write")->required();
    // --pack fills a list, and CLI11 lets such an option take several words in a row. Turning that
    // off makes each --pack take one, so that in `create --pack 1=DIR out.tvx` the archive name
    // isn't swallowed as a second pack.
    createCommand
        ->add_option("--pack", create.packs, "A pack NUMBER (-32768 to 32767) and its DIR; repeat")
        ->type_name("NUMBER=DIR")
        ->required()
        ->allow_extra_args(false);
    createCommand->add_option("--script", create.script, "The installation script (text file)")
        ->type_name("FILE");
    createCommand
        ->add_option("--method", create.method,
                     "auto (bzip2, or stored where bzip2 makes a file bigger), bzip2 or stored")
        ->type_name("METHOD");
    createCommand->add_flag("--stored", create.stored, "Store files without compression");
    createCommand
        ->add_option("--prefix", create.prefix,
                     "Put in front of every name on extraction, no separator added")
        ->type_name("TEXT");
    createCommand->add_option("--ext-data", create.extData, "Extended data, carried as they are")
        ->type_name("FILE");
    createCommand->add_option("--stub", create.stub, "Make a self-extracting file with this stub")
        ->type_name("EXE");
    // One pattern per --exclude, for the same reason as --pack: the word behind the pattern may be
    // ARCHIVE.
    createCommand->add_option("--exclude", create.excludes, "Leave out what PATTERN matches")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    // Kept as text instead of numbers: an empty string tells that the option was absent, and
    // parseJobs and openCodePage can word the errors for bad values themselves.
    std::string jobs;
    std::string codePage;
    addJobs(createCommand, jobs);
    addCodePage(createCommand, codePage);
    addCommon(createCommand, quiet, verbose);

    std::string stub;
    // Shared by sfx, list, test and script, of which one at most runs; create and extract carry
    // the name in their option structs.
    std::string archive;
    std::string output;
    CLI::App* sfxCommand = app.add_subcommand("sfx", "Join a stub and an archive");
    sfxCommand->footer(SFX_HELP);
    sfxCommand
        ->add_option("--stub", stub,
                     "The Tolvex stub to put in front (default: the os2stub beside tvx)")
        ->type_name("EXE");
    sfxCommand->add_option("ARCHIVE", archive, "The archive")->required();
    sfxCommand->add_option("OUT", output, "The self-extracting file to write")->required();
    addCommon(sfxCommand, quiet, verbose);

    bool json = false;
    CLI::App* listCommand = app.add_subcommand("list", "List an archive's packs and files");
    listCommand->footer(LIST_HELP);
    listCommand->add_option("ARCHIVE", archive, "The archive")->required();
    listCommand->add_flag("--json", json, "Print JSON for scripts");
    addCodePage(listCommand, codePage);
    addCommon(listCommand, quiet, verbose);

    CLI::App* testCommand = app.add_subcommand("test", "Test every file of an archive");
    testCommand->footer(TEST_HELP);
    testCommand->add_option("ARCHIVE", archive, "The archive")->required();
    addJobs(testCommand, jobs);
    addCodePage(testCommand, codePage);
    addCommon(testCommand, quiet, verbose);

    tvx::ExtractOptions extract;
    CLI::App* extractCommand = app.add_subcommand("extract", "Extract packs or members");
    extractCommand->footer(EXTRACT_HELP);
    // Positional arguments are filled in the order of registration, so ARCHIVE has to come before
    // PATTERN, which takes all the words that remain.
    extractCommand->add_option("ARCHIVE", extract.archive, "The archive")->required();
    extractCommand->add_option("PATTERN", extract.patterns, "Only the members PATTERN matches");
    extractCommand->add_option("--pack", extract.pack, "The number of the pack to extract")
        ->type_name("NUMBER");
    extractCommand->add_flag("--all", extract.all, "Every pack, each into DIR/NUMBER");
    extractCommand->add_option("-C,--directory", extract.directory, "Extract into DIR")
        ->type_name("DIR");
    extractCommand->add_flag("--overwrite", extract.overwrite, "Replace existing files");
    extractCommand->add_flag("--skip-existing", extract.skipExisting, "Keep existing files");
    extractCommand->add_flag("--keep-damaged", extract.keepDamaged,
                             "Keep what a damaged file decoded to, under its name");
    // Limited to one word each, or `extract --exclude PATTERN a.tvx` would take the archive for a
    // second pattern.
    extractCommand->add_option("--exclude", extract.excludes, "Leave out what PATTERN matches")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    addJobs(extractCommand, jobs);
    addCodePage(extractCommand, codePage);
    addCommon(extractCommand, quiet, verbose);

    CLI::App* scriptCommand = app.add_subcommand("script", "Print the installation script");
    scriptCommand->footer(SCRIPT_HELP);
    scriptCommand->add_option("ARCHIVE", archive, "The archive")->required();
    addCommon(scriptCommand, quiet, verbose);

    // Shared options before the command, as in `tvx -j 2 test a.tvx`.
    bool quietFirst = false;
    bool verboseFirst = false;
    // Separate from `jobs`, so that a -j on both sides of the command can be told apart from a
    // single one and refused.
    std::string jobsFirst;
    app.add_flag("-q,--quiet", quietFirst, "Print errors only");
    app.add_flag("-v,--verbose", verboseFirst, "Print every file as it is handled");
    app.add_option("-j,--jobs", jobsFirst,
                   "Work on N threads (create, test, extract; default: the processors tvx "
                   "may use)")
        ->type_name("N");

    int at = commandIndex(argc, argv);
    // Taken from argv and not from the CLI11 objects, so that usage() can name the command even
    // when parsing fails. Empty when the word at that place is no command.
    std::string commandName = at < argc && findCommand(argv[at]) != nullptr ? argv[at] : "";
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 also leaves the parser by exception for --help and --version, with exit code 0.
        // app.exit prints the text then, and the run still fails if that text could not be written
        // out.
        if (error.get_exit_code() == 0) {
            int status = app.exit(error);  // --help, --version
            return tvx::outputFlushed() ? status : tvx::EXIT_FAILED;
        }
        std::string command;
        // The scan for unknown words goes first because it can suggest a spelling. Only when it
        // finds nothing is CLI11's error used, reworded.
        std::string word = unknownWord(argc, argv, command);
        if (!word.empty()) {
            return usage(command, tvx::safeText(word));
        }
        return usage(commandName, tvx::safeText(inOurWords(error)));
    }
    // Either place counts. The contradiction check below therefore also catches a mixture such as
    // `tvx -q list -v a.tvx`.
    quiet = quiet || quietFirst;
    verbose = verbose || verboseFirst;
    if (!jobsFirst.empty()) {
        if (!jobs.empty()) {
            return usage(commandName, "-j " + jobs + ": given twice (also -j " + jobsFirst +
                                          " before the command)");
        }
        // The parser accepts -j before any command, so those without threads must refuse it here;
        // behind such a command, CLI11 itself rejects the option. An App converts to true when its
        // command was parsed.
        if (*sfxCommand || *listCommand || *scriptCommand) {
            return usage(commandName, "-j: " + commandName + " has no threads to set");
        }
        // From here on it makes no difference where the number stood: parseJobs checks both the
        // same way.
        jobs = jobsFirst;
    }
    if (quiet && verbose) {
        return usage(commandName, "--quiet: it contradicts --verbose");
    }
    tvx::verbosity = quiet     ? tvx::Verbosity::QUIET
                     : verbose ? tvx::Verbosity::VERBOSE
                               : tvx::Verbosity::NORMAL;
    unsigned workers = 0;
    // The checks form a chain in which each runs only while `problem` is empty, so the first fault
    // is the one reported. openCodePage comes before checkOptions, so the code page is already
    // open when the options are checked and when the command runs.
    std::string problem = parseJobs(jobs, workers);
    create.jobs = workers;
    extract.jobs = workers;
    if (problem.empty()) {
        problem = openCodePage(codePage);
    }
    if (problem.empty() && *createCommand) {
        problem = tvx::checkOptions(create);
    } else if (problem.empty() && *extractCommand) {
        problem = tvx::checkOptions(extract);
    }
    if (!problem.empty()) {
        return usage(commandName, tvx::safeText(problem));
    }

    // Installed after the last usage error and before the command starts, so the handlers are in
    // place for all of the command's work.
    tvx::installSignalHandlers();
    int status;
    if (*createCommand) {
        status = tvx::runCreate(create);
    } else if (*sfxCommand) {
        status = tvx::runSfx(stub, archive, output);
    } else if (*listCommand) {
        status = tvx::runList(archive, json);
    } else if (*testCommand) {
        status = tvx::runTest(archive, workers);
    } else if (*extractCommand) {
        status = tvx::runExtract(extract);
    } else {
        status = tvx::runScript(archive);
    }
    // What went to standard output must have arrived (a full disk, a closed pipe).
    if (!tvx::outputFlushed()) {
        // Replaces the command's own status, whatever it was: a listing that never fully arrived
        // must not count as a success.
        return tvx::EXIT_FAILED;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Names on the native side are in the locale's encoding; nothing else of it is taken.
    std::setlocale(LC_CTYPE, "");
    // Last resort for what run() doesn't catch, including CLI11's errors about wrongly registered
    // options, which are thrown before parsing. bad_alloc has to be listed before its base class
    // std::exception to be reached, and its message is a constant, so printing it needs no string
    // to be built when memory is short.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "tvx: not enough memory\n");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tvx: %s\n", tvx::safeText(error.what()).c_str());
    }
    return tvx::EXIT_FAILED;
}
