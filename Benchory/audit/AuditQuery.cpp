/*
 * Turns a record's fields into the text form used for searching, and tests a record against a
 * filter. AuditKeysOf picks the "before" identity, falling back to the dialog's last reading when
 * nothing was read before the write, and renders each field through AuditColumnText. AuditMatches
 * then checks each filter field that is set against those keys and the record's host, time and
 * outcome.
 */
#include "AuditQuery.h"

namespace benchory {

namespace {

std::optional<std::string> Column(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return AuditColumnText(*value);
}

bool Either(const std::optional<std::string>& a, const std::optional<std::string>& b, const std::string& wanted) {
    return (a && *a == wanted) || (b && *b == wanted);
}

}  // namespace

std::string AuditColumnText(const std::string& bytes) {
    // A NUL byte is valid UTF-8, so it needs its own check; bytes 0xFF 0x00 become "hex:ff00".
    if (IsUtf8Text(bytes) && bytes.find('\0') == std::string::npos) return bytes;
    return "hex:" + HexBytes(bytes);
}

AuditKeys AuditKeysOf(const AuditRecord& record) {
    const AuditIdentity* before = &record.before;
    // Stations are not counted here, so a record with only stations read still falls back to
    // lastRead.
    const bool known = record.before.fsn || record.before.imei || record.before.btAddress;
    if (!known && record.lastRead) before = &record.lastRead->identity;
    AuditKeys keys;
    keys.fsnBefore = Column(before->fsn);
    keys.imeiBefore = Column(before->imei);
    keys.btBefore = Column(before->btAddress);
    keys.fsnAfter = Column(record.after.fsn);
    keys.imeiAfter = Column(record.after.imei);
    keys.btAfter = Column(record.after.btAddress);
    return keys;
}

bool AuditMatches(const AuditRecord& record, const AuditFilter& filter) {
    const AuditKeys keys = AuditKeysOf(record);
    // Either the before or the after value may match; a non-text value must be searched in its
    // "hex:" form.
    if (filter.imei && !Either(keys.imeiBefore, keys.imeiAfter, *filter.imei)) return false;
    if (filter.fsn && !Either(keys.fsnBefore, keys.fsnAfter, *filter.fsn)) return false;
    if (filter.host && record.host != *filter.host) return false;
    // Times compare as strings, which is time order for the fixed-width UTC form; since is
    // inclusive and until exclusive.
    if (filter.since && record.time < *filter.since) return false;
    if (filter.until && !(record.time < *filter.until)) return false;
    if (filter.outcome && AuditOutcomeText(record.outcome) != *filter.outcome) return false;
    return true;
}

}  // namespace benchory
