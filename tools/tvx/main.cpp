// tvx, the archive tool for Tolvex archives: the command line.
//
// CLI11 reports parse errors by exception; they are caught here and end with EXIT_USAGE.
// Everything below the command line returns statuses.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <new>
#include <string>

#include "tools/tvx/commands.h"
#include "tools/tvx/common.h"

namespace {

constexpr const char* CREATE_HELP =
    "Creates a Tolvex archive with one pack per --pack NUMBER=DIR.\n"
    "\n"
    "A pack holds the regular files below DIR, sorted by name within each directory and\n"
    "taken depth first; each is named by its path relative to DIR with backslashes between\n"
    "directories. Files are bzip2-compressed unless --stored is given. With --stub, the\n"
    "executable goes in front and the result is a self-extracting file.\n"
    "\n"
    "Below DIR:\n"
    "  - a symbolic link to a regular file is archived as that file, under the link's name;\n"
    "  - a symbolic link to a directory, or to nothing, is not followed and is skipped with\n"
    "    a warning;\n"
    "  - devices, FIFOs and sockets are skipped with a warning;\n"
    "  - directories are not stored: a directory without files is skipped with a warning.\n"
    "\n"
    "Names the format or OS/2 file systems cannot hold are errors that name the file, and\n"
    "no archive is written: more than 255 characters (with --prefix), a control character\n"
    "or one of \" < > | * ? : \\, and two names of a pack that differ only in case. An\n"
    "existing ARCHIVE is replaced only once the new one is complete.";

constexpr const char* SFX_HELP =
    "Joins an executable and an archive into a self-extracting file OUT.\n"
    "\n"
    "Every pack position moves by the stub's size, the stub size is set in both header\n"
    "copies (the front copy keeps revision 3, the trailing copy revision 4), the padding\n"
    "before the trailing copy is made anew; all else is copied byte for byte. A revision-3\n"
    "archive without extension and trailing copy gets both. An ARCHIVE that is already\n"
    "self-extracting has its stub replaced (a note says so). OUT may be ARCHIVE itself.";

constexpr const char* LIST_HELP =
    "Lists the archive: its revision, stub size, script size (packed and unpacked),\n"
    "extended data, path prefix, and each pack with each of its files (method, packed and\n"
    "unpacked size, name).";

constexpr const char* TEST_HELP =
    "Decompresses every file of every pack without writing it, and checks its size and\n"
    "check value. A bzip2 file's check value (a CRC with polynomial 0xEBD88320, started at\n"
    "0xFFFFFFFF, not inverted) is checked unless it is 0; archives leave none in their\n"
    "largest files, so for files over 900000 bytes a mismatch is only a warning. Prints each\n"
    "failure; the exit status is 1 if there was one.";

constexpr const char* EXTRACT_HELP =
    "Extracts one pack into DIR (default: the working directory) with the reader's own\n"
    "extraction.\n"
    "\n"
    "First every target is checked and the pack's directories are made below DIR; nothing\n"
    "is extracted when a target would lead out of DIR, go through a symbolic link, replace\n"
    "a symbolic link, a directory or a read-only file, or is a name the OS/2 host refuses.\n"
    "Names are matched without regard to case, as on OS/2. Existing files are replaced.\n"
    "Afterwards every file must be there with its size, else the exit status is 1.";

constexpr const char* SCRIPT_HELP = "Prints the archive's decompressed installation script.";

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "tvx: creates, lists, tests and extracts Tolvex archives, and makes "
        "self-extracting files.",
        "tvx"};
    app.set_version_flag("--version", "tvx 1.0");
    app.require_subcommand(1);

    tvx::CreateOptions create;
    CLI::App* createCommand = app.add_subcommand("create", "Create an archive from directories");
    createCommand->footer(CREATE_HELP);
    createCommand->add_option("ARCHIVE", create.archive, "The archive to write")->required();
    createCommand
        ->add_option("--pack", create.packs, "A pack NUMBER (-32768 to 32767) and its DIR; repeat")
        ->type_name("NUMBER=DIR")
        ->required()
        ->allow_extra_args(false);
    createCommand->add_option("--script", create.script, "The installation script (text file)")
        ->type_name("FILE");
    createCommand->add_flag("--stored", create.stored, "Store files without compression");
    createCommand
        ->add_option("--prefix", create.prefix,
                     "Put in front of every name on extraction, no separator added")
        ->type_name("TEXT");
    createCommand->add_option("--ext-data", create.extData, "Extended data, carried as they are")
        ->type_name("FILE");
    createCommand->add_option("--stub", create.stub, "Make a self-extracting file with this stub")
        ->type_name("EXE");

    std::string stub;
    std::string archive;
    std::string output;
    CLI::App* sfxCommand = app.add_subcommand("sfx", "Join a stub and an archive");
    sfxCommand->footer(SFX_HELP);
    sfxCommand->add_option("--stub", stub, "The executable to put in front")
        ->type_name("EXE")
        ->required();
    sfxCommand->add_option("ARCHIVE", archive, "The archive")->required();
    sfxCommand->add_option("OUT", output, "The self-extracting file to write")->required();

    CLI::App* listCommand = app.add_subcommand("list", "List an archive's packs and files");
    listCommand->footer(LIST_HELP);
    listCommand->add_option("ARCHIVE", archive, "The archive")->required();

    CLI::App* testCommand = app.add_subcommand("test", "Test every file of an archive");
    testCommand->footer(TEST_HELP);
    testCommand->add_option("ARCHIVE", archive, "The archive")->required();

    std::string pack;
    std::string directory = ".";
    CLI::App* extractCommand = app.add_subcommand("extract", "Extract one pack");
    extractCommand->footer(EXTRACT_HELP);
    extractCommand->add_option("ARCHIVE", archive, "The archive")->required();
    extractCommand->add_option("--pack", pack, "The number of the pack to extract")
        ->type_name("NUMBER")
        ->required();
    extractCommand->add_option("-C,--directory", directory, "Extract into DIR")->type_name("DIR");

    CLI::App* scriptCommand = app.add_subcommand("script", "Print the installation script");
    scriptCommand->footer(SCRIPT_HELP);
    scriptCommand->add_option("ARCHIVE", archive, "The archive")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            return app.exit(error);  // --help, --version
        }
        std::fprintf(stderr, "tvx: %s\nRun with --help for more information.\n", error.what());
        return tvx::EXIT_USAGE;
    }

    try {
        if (*createCommand) {
            return tvx::runCreate(create);
        }
        if (*sfxCommand) {
            return tvx::runSfx(stub, archive, output);
        }
        if (*listCommand) {
            return tvx::runList(archive);
        }
        if (*testCommand) {
            return tvx::runTest(archive);
        }
        if (*extractCommand) {
            return tvx::runExtract(archive, pack, directory);
        }
        return tvx::runScript(archive);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "tvx: not enough memory\n");
        return tvx::EXIT_FAILED;
    }
}
