// The dialog as start-up leaves it, and the page switch of the tab control.
#include "DialogHarness.h"

#include <QTabBar>

namespace benchory::dialogtest {
namespace {

const std::set<int> statePage = Join(Range(1019, 1033), {1035, 1037, 1038});
const std::set<int> infoPage = Range(1000, 1018);

using DialogStart = DialogTest;

TEST_F(DialogStart, EveryControlExistsDisabledAndEachStationListHoldsToDoThenDone) {
    OpenDialog();
    // A missing control would read as disabled: make sure each one is there.
    for (int id = control::first; id <= control::last; ++id)
        EXPECT_NE(controls().Widget(id), nullptr) << "control " << id;
    EXPECT_EQ(EnabledControls(controls()), std::set<int>{});

    for (int list = 1027; list <= 1032; ++list) {
        SCOPED_TRACE(list);
        ASSERT_EQ(controls().ItemCount(list), 2);
        EXPECT_EQ(controls().ItemText(list, 0), "To do");
        EXPECT_EQ(controls().ItemText(list, 1), "Done");
    }

    EXPECT_EQ(shell().comPortName, "");
    EXPECT_EQ(shell().comLinkUp, 0);
    EXPECT_EQ(shell().rapiLinkUp, 0);
    // The first tick comes one period after start.
    EXPECT_TRUE(dialog().detectionTimer().isActive());
    EXPECT_EQ(dialog().detectionTimer().interval(), 1000);
    // Before any page change the "FTM State" page shows, the port label does not.
    EXPECT_EQ(VisibleControls(controls()), Join(statePage, {control::tab}));
}

TEST_F(DialogStart, PageSwitchShowsExactlyTheSelectedPageAndLeavesTabAndPortLabel) {
    OpenDialog();
    auto* tabs = qobject_cast<QTabBar*>(controls().Widget(control::tab));
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 2);
    EXPECT_EQ(tabs->tabText(0), "FTM State");
    EXPECT_EQ(tabs->tabText(1), "FTM Info");

    // The port label keeps whatever visibility the detection gave it.
    for (bool labelShown : {false, true}) {
        controls().Show(control::comPortLabel, labelShown);
        std::set<int> keep{control::tab};
        if (labelShown) keep.insert(control::comPortLabel);
        for (int page : {1, 0, 1, 0}) {
            SCOPED_TRACE(testing::Message() << "page " << page << ", label shown " << labelShown);
            tabs->setCurrentIndex(page);
            EXPECT_EQ(VisibleControls(controls()), Join(page == 0 ? statePage : infoPage, keep));
        }
    }
}

}  // namespace
}  // namespace benchory::dialogtest
