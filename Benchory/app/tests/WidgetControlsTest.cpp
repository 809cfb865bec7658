#include "DialogHarness.h"

#include "IdentityFormat.h"
#include "NvOperations.h"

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

TEST_F(WidgetControlsTest, TheSerialNumberIsShownAndTakenInThePhonesCodePage) {
    OpenDialog();
    auto* box = qobject_cast<QLineEdit*>(controls().Widget(1011));
    ASSERT_NE(box, nullptr);

    // Erased flash is shown as an empty box that says so, and given back whole.
    const std::string erased(64, '\xFF');
    controls().SetText(1011, erased);
    EXPECT_EQ(box->text(), "");
    EXPECT_EQ(box->placeholderText(), "erased");
    EXPECT_EQ(controls().GetPhoneText(1011), erased);

    // One character typed into it is one byte, nothing more.
    box->setText(QStringLiteral("A"));
    EXPECT_EQ(controls().GetPhoneText(1011), "A");

    // Windows-1252 both ways: 0xE9 is é, 0x80 the euro sign.
    controls().SetText(1011, "Caf\xE9 \x80 5");
    EXPECT_EQ(box->text(), QString::fromUtf8("Café € 5"));
    EXPECT_EQ(box->placeholderText(), "");
    box->setText(QString::fromUtf8("Zoë €"));
    EXPECT_EQ(controls().GetPhoneText(1011), "Zo\xEB \x80");

    // A character with no byte in the code page cannot be written.
    box->setText(QString::fromUtf8("SN中"));
    EXPECT_EQ(controls().GetPhoneText(1011), std::nullopt);
}

TEST_F(WidgetControlsTest, AnFsnThePhoneCannotHoldIsRefusedAndNothingOfItIsWritten) {
    OpenDialog();
    // The copy counts as this port's phone's, so a convertible text would be
    // put into it before the (failing) connection.
    shell().records.productionParamPort = "COM93";
    PutFsn(shell().records, "OLD");
    auto* box = qobject_cast<QLineEdit*>(controls().Widget(1011));
    ASSERT_NE(box, nullptr);
    box->setText(QString::fromUtf8("SN中"));
    NvContext nv{controls(), op, shell().records};
    WriteIdentity(nv, "COM93");
    ASSERT_FALSE(op.messages().empty());
    EXPECT_EQ(op.messages().front(), "Write FSN is error!\t");
    EXPECT_EQ(FsnFromRecord(shell().records), "OLD");
}

}  // namespace
}  // namespace benchory::dialogtest
