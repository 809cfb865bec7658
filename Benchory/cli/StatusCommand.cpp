// status and wait: where the phone is and in which mode.
#include "Commands.h"

namespace benchory::cli {

void DescribePhone(const Detection& phone, Result& result) {
    if (phone.road == Road::diagnostic) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "0x%02X", phone.mode);
        result.data["mode"] = phone.modeAnswered ? Json(mode) : Json(nullptr);
        result.data["calibrationMode"] = phone.usable();
    } else {
        result.data["mode"] = phone.road == Road::remote ? Json("normal") : Json(nullptr);
    }
    result.data["usable"] = phone.usable();
}

void RunStatus(PhoneSession& session, Result& result) { DescribePhone(session.phone(), result); }

}  // namespace benchory::cli
