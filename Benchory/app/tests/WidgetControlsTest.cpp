#include "DialogHarness.h"

#include <QLineEdit>

namespace benchory::dialogtest {
namespace {

using WidgetControlsTest = DialogTest;

TEST_F(WidgetControlsTest, AnUneditedBoxGivesBackTheBytesItWasGiven) {
    OpenDialog();
    // An erased phone's serial number is not valid text.
    const std::string erased(64, '\xFF');
    controls().SetText(1011, erased);
    EXPECT_EQ(controls().GetText(1011), erased);
    // Once the operator types, the box gives the typed text.
    auto* box = qobject_cast<QLineEdit*>(controls().Widget(1011));
    ASSERT_NE(box, nullptr);
    box->setText(QStringLiteral("SN-1"));
    EXPECT_EQ(controls().GetText(1011), "SN-1");
    controls().SetText(1013, "a1b2c3d4e5f6");
    EXPECT_EQ(controls().GetText(1013), "a1b2c3d4e5f6");
}

}  // namespace
}  // namespace benchory::dialogtest
