/*
 * Tests the fault knob store. set() accepts a value only for a known knob name, as plain decimal
 * text within that knob's range. It fills the error text exactly when it refuses, and a refused
 * value leaves every knob at its off value. rapi() gives the remote API's view of the knobs, and
 * clear() returns them all to off.
 */
#include "Faults.h"

#include <gtest/gtest.h>

namespace tavik::sim {
namespace {

TEST(Faults, SetChecksNameNumberAndRange) {
    // Each case runs on a fresh Faults. Per these cases, on/off knobs take only 0 or 1, and
    // fail-write-after takes -1 up to 9223372036854775807, the largest signed 64-bit value; one
    // more overflows and is refused. slow-program refuses 600001, exponent notation, empty text
    // and a leading space.
    const struct {
        const char* name;
        const char* value;
        bool accepted;
    } cases[] = {
        {"refuse-start", "1", true},
        {"refuse-start", "2", false},
        {"refuse-delete", "0", true},
        {"drop-connection", "-1", false},
        {"fail-write-after", "-1", true},
        {"fail-write-after", "0", true},
        {"fail-write-after", "-2", false},
        {"fail-write-after", "9223372036854775807", true},
        {"fail-write-after", "9223372036854775808", false},
        {"slow-program", "800", true},
        {"slow-program", "600001", false},
        {"slow-program", "8e2", false},
        {"slow-program", "", false},
        {"slow-program", " 8", false},
        {"no-such-knob", "1", false},
    };
    for (const auto& c : cases) {
        Faults faults;
        std::string error;
        EXPECT_EQ(faults.set(c.name, c.value, &error), c.accepted) << c.name << " " << c.value;
        // The error text must be empty exactly when the value is accepted, so a refusal always
        // carries a reason.
        EXPECT_EQ(error.empty(), c.accepted) << error;
        if (!c.accepted) {
            // A refused value leaves the knob as it was.
            for (const auto& knob : Faults::knobs()) EXPECT_EQ(faults.value(knob.name), knob.off);
        }
    }
}

TEST(Faults, RemoteApiViewAndClear) {
    Faults faults;
    EXPECT_FALSE(faults.rapi().refuseProgramStart);
    // -1 is the value fail-write-after starts at and returns to after clear().
    EXPECT_EQ(faults.rapi().failWriteAfterBytes, -1);

    // A null error pointer is passed where the reason for a refusal is not needed.
    ASSERT_TRUE(faults.set("refuse-start", "1", nullptr));
    ASSERT_TRUE(faults.set("refuse-delete", "1", nullptr));
    ASSERT_TRUE(faults.set("fail-write-after", "4096", nullptr));
    ASSERT_TRUE(faults.set("drop-connection", "1", nullptr));
    const RapiFaults set = faults.rapi();
    EXPECT_TRUE(set.refuseProgramStart);
    EXPECT_TRUE(set.refuseDeletion);
    EXPECT_EQ(set.failWriteAfterBytes, 4096);
    EXPECT_TRUE(set.dropConnection);

    faults.clear();
    const RapiFaults cleared = faults.rapi();
    EXPECT_FALSE(cleared.refuseProgramStart);
    EXPECT_FALSE(cleared.refuseDeletion);
    EXPECT_EQ(cleared.failWriteAfterBytes, -1);
    EXPECT_FALSE(cleared.dropConnection);
}

}  // namespace
}  // namespace tavik::sim
