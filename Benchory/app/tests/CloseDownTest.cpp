// Close-down: the engine's trace files go from the program folder only, the
// engine stops before the remote connection is released, and it all runs once.
#include "DialogHarness.h"
#include "LibraryCalls.h"

#include "ProgramFolder.h"

#include <QApplication>
#include <QKeyEvent>

#include <fstream>
#include <unistd.h>

namespace benchory::dialogtest {
namespace {

namespace fs = std::filesystem;

// Puts the process back in its current directory however the test ends.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const fs::path& to) : before_(fs::current_path()) { fs::current_path(to); }
    ~CurrentDirectory() {
        std::error_code ec;
        fs::current_path(before_, ec);
    }

private:
    fs::path before_;
};

void PressEscape(StationDialog& dialog) {
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&dialog, &escape);
}

void Plant(const fs::path& file) { std::ofstream(file) << "engine trace\n"; }

struct Ending {
    const char* name;
    void (*end)(StationDialog&);
};

const Ending endings[] = {
    {"close box", [](StationDialog& d) { d.close(); }},
    {"Escape", [](StationDialog& d) { PressEscape(d); }},
};

using DialogCloseDown = DialogTest;

TEST_F(DialogCloseDown, DeletesProgramFolderTracesAfterACurrentDirectoryChangeThenStopsEngineBeforeRemote) {
    const fs::path program = pc::ProgramFolder();
    ASSERT_FALSE(program.empty());
    TempFolder elsewhere;
    // Names of this process only: other tests close dialogs in the same folder.
    const std::string tag = "-closedown-" + std::to_string(::getpid());

    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        const std::vector<fs::path> doomed{program / ("DllEngineErrorTrace" + tag + ".txt"),
                                           program / ("DllEngineErrorTrace" + tag + "-2.txt")};
        const std::vector<fs::path> kept{program / ("DllEngineErrorTrace" + tag + ".log"),
                                         program / ("EngineErrorTrace" + tag + ".txt"),
                                         elsewhere.path() / ("DllEngineErrorTrace" + tag + ".txt")};
        for (const auto& f : doomed) Plant(f);
        for (const auto& f : kept) Plant(f);

        {
            // A backup leaves the process in the folder the operator chose.
            CurrentDirectory moved(elsewhere.path());
            OpenDialog();
            ClearLibraryCalls();
            ending.end(dialog());
            // However the dialog is ended afterwards, close-down does not run again.
            dialog().close();
            PressEscape(dialog());
        }

        for (const auto& f : doomed) EXPECT_FALSE(fs::exists(f)) << f;
        for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
        EXPECT_EQ(LibraryCalls(), (std::vector<std::string>{"EngineStop", "QeRemoteUninit"}));
        for (const auto& f : kept) fs::remove(f);
    }
}

}  // namespace
}  // namespace benchory::dialogtest
