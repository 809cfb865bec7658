#include "NvOperations.h"

#include "DiagnosticPort.h"
#include "EngineOperations.h"
#include "IdentityFormat.h"
#include "Kelmar.h"
#include "StationFlagFile.h"

#include <array>

namespace benchory {

namespace {

constexpr int fsnBox = 1011, imeiBox = 1012, btAddrBox = 1013;

bool FromAttachedPhone(const PhoneRecords& records, const std::string& port) {
    return !port.empty() && records.productionParamPort == port;
}

// Writes ProductionParam in one connection, with change made to the copy
// first; true when every call succeeded. A copy that was not read from the
// attached phone would wipe every field the change does not set, so it is
// read in the same connection first; when that read fails nothing is written
// and *readFailed is set.
template <typename Change>
bool SendProductionParam(const std::string& port, PhoneRecords& records, Change change,
                         bool* readFailed = nullptr) {
    const bool fromPhone = FromAttachedPhone(records, port);
    if (fromPhone) change(records);
    if (!InitNVComm(port.c_str())) return false;
    if (!fromPhone) {
        std::array<std::uint8_t, productionParamSize> read{};
        if (!ReadProductionParam(read.data(), std::int32_t(productionParamSize))) {
            CloseNVComm();
            if (readFailed) *readFailed = true;
            return false;
        }
        records.productionParam = read;
        records.productionParamPort = port;
        change(records);
    }
    bool ok = WriteProductionParam(records.productionParam.data(), std::int32_t(productionParamSize));
    return CloseNVComm() && ok;
}

}  // namespace

bool ReadNvRecords(const std::string& port, std::uint32_t* ftmFlag, std::uint8_t* productionParam,
                   std::uint8_t* btAddrInfo) {
    if (!InitNVComm(port.c_str())) return false;
    bool ok = true;
    if (ok && ftmFlag) {
        std::uint8_t word[4];
        ok = ReadFTMFlagInfo(word, 4);
        if (ok) *ftmFlag = LoadLe32(word);
    }
    if (ok && productionParam) ok = ReadProductionParam(productionParam, std::int32_t(productionParamSize));
    if (ok && btAddrInfo) ok = ReadBTAddrInfo(btAddrInfo, std::int32_t(btAddrInfoSize));
    return CloseNVComm() && ok;
}

bool WriteFsn(NvContext& context, const std::string& port, const std::string& fsn) {
    bool readFailed = false;
    if (!SendProductionParam(port, context.records, [&](PhoneRecords& r) { PutFsn(r, fsn); }, &readFailed))
        context.op.ShowMessage("Write FSN is error!\t");
    return !readFailed;
}

void MarkImeiWritten(NvContext& context, const std::string& port) {
    SendProductionParam(port, context.records, [](PhoneRecords& r) { r.SetStationWord(5, stateDone); });
    // The list follows the copy, or the next "Set" would put the station back to To do.
    context.dialog.Select(stationTable[5].listId, listItemDone);
}

void WriteBtAddress(NvContext& context, const std::string& port, std::uint64_t address) {
    PutBtAddress(context.records, address);
    bool ok = false;
    if (InitNVComm(port.c_str())) {
        ok = WriteBTAddrInfo(context.records.btAddrInfo.data(), std::int32_t(btAddrInfoSize));
        ok = CloseNVComm() && ok;
    }
    context.op.ShowMessage(ok ? "Write BT Addr ok!\t" : "Write BT Addr error!\t");
}

void ReadIdentity(NvContext& context, const std::string& port) {
    WaitCursor wait(context.op);
    // Read into scratch copies so a failed read leaves the records as they were.
    PhoneRecords read = context.records;
    if (!ReadNvRecords(port, nullptr, read.productionParam.data(), read.btAddrInfo.data())) {
        context.records.productionParamPort.clear();
        context.op.ShowMessage("Read FSN error!\t");
        return;
    }
    context.records.productionParam = read.productionParam;
    context.records.btAddrInfo = read.btAddrInfo;
    context.records.productionParamPort = port;
    context.op.ShowMessage("Read FSN ok!\t");
    context.dialog.SetText(fsnBox, FsnFromRecord(context.records));
    context.dialog.SetText(btAddrBox, BtAddressText(context.records));
    if (!EnterTatMode(port, 5)) {
        context.op.ShowMessage("TAT Mode Init is error!\t");
        return;
    }
    char imei[16] = {};
    if (!EngineReadImei(port.c_str(), imei)) {
        context.op.ShowMessage("Read IMEI is error!\t");
        return;
    }
    context.dialog.SetText(imeiBox, imei);
}

void WriteIdentity(NvContext& context, const std::string& port) {
    WaitCursor wait(context.op);
    // A record that could not be read first is not written in part either.
    // A character that the phone's code page cannot hold is refused, not
    // replaced by bytes the phone never had.
    const std::optional<std::string> fsn = context.dialog.GetPhoneText(fsnBox);
    if (!fsn) context.op.ShowMessage("Write FSN is error!\t");
    else if (!WriteFsn(context, port, *fsn)) return;

    const std::string imei = context.dialog.GetText(imeiBox);
    if (imei.size() != 15) {
        context.op.ShowMessage("IMEI length is error!\t");
        context.dialog.SelectAllAndFocus(imeiBox);
    } else if (!EnterTatMode(port, 5)) {
        context.op.ShowMessage("TAT Mode Init is error!\t");
    } else if (!EngineWriteImei(port.c_str(), imei.substr(0, 14).c_str())) {
        context.op.ShowMessage("Write IMEI is error!\t");
    } else {
        MarkImeiWritten(context, port);
    }

    const std::string bt = context.dialog.GetText(btAddrBox);
    if (bt.size() != 12) {
        context.op.ShowMessage("BT Addr length is error!\t");
        context.dialog.SelectAllAndFocus(btAddrBox);
        return;
    }
    // Only twelve hexadecimal digits are an address: a conversion that stops
    // early or takes a sign would store another one.
    const std::uint64_t address = IsBtAddressText(bt) ? ParseHex64(bt) : 0;
    if (!IsBtAddressText(bt) || !IsValidBtAddress(address)) {
        context.op.ShowMessage("BT Addr is invalid!\t");
        context.dialog.SelectAllAndFocus(btAddrBox);
        return;
    }
    WriteBtAddress(context, port, address);
}

void SetStationFlags(NvContext& context, const std::string& port) {
    auto takeLists = [&] {
        for (std::size_t i = 0; i < stationCount; ++i) {
            int selection = context.dialog.Selection(stationTable[i].listId);
            context.records.SetStationWord(StationId(i), selection == listItemDone ? stateDone : stateToDo);
        }
        context.records.ftmFlag = ComputeFtmFlag(context.records, context.records.ftmFlag);
    };
    const bool fromPhone = FromAttachedPhone(context.records, port);
    if (fromPhone) takeLists();

    if (!InitNVComm(port.c_str())) {
        context.op.ShowMessage("Set FTM State error!\t");
        return;
    }
    if (!fromPhone) {
        // The record goes back whole: take the attached phone's before setting
        // the stations in it, and write nothing when it cannot be read.
        std::uint8_t word[4];
        std::array<std::uint8_t, productionParamSize> read{};
        if (!ReadFTMFlagInfo(word, 4) || !ReadProductionParam(read.data(), std::int32_t(productionParamSize))) {
            CloseNVComm();
            context.op.ShowMessage("Set FTM State error!\t");
            return;
        }
        context.records.ftmFlag = LoadLe32(word);
        context.records.productionParam = read;
        context.records.productionParamPort = port;
        takeLists();
    }
    std::uint8_t flag[4];
    StoreLe32(flag, context.records.ftmFlag);
    bool ok = WriteFTMFlagInfo(flag, 4) &&
              WriteProductionParam(context.records.productionParam.data(), std::int32_t(productionParamSize));
    ok = CloseNVComm() && ok;
    context.op.ShowMessage(ok ? "Set FTM State ok!\t" : "Set FTM State error!\t");
}

void ReloadStationFlags(NvContext& context, const std::string& port) {
    if (!InitNVComm(port.c_str())) {
        context.op.ShowMessage("Reset FTM State error!\t");
        return;
    }
    std::uint8_t flag[4];
    bool ok = ReadFTMFlagInfo(flag, 4);
    if (ok) context.records.ftmFlag = LoadLe32(flag);
    ok = ok && ReadProductionParam(context.records.productionParam.data(), std::int32_t(productionParamSize));
    ok = CloseNVComm() && ok;
    if (!ok) {
        context.records.productionParamPort.clear();
        context.op.ShowMessage("Reset FTM State error!\t");
        return;
    }
    context.records.productionParamPort = port;
    context.op.ShowMessage("Reset FTM State ok!\t");
    ShowStationStates(context.dialog, context.records);
}

bool SetDownloadModeFlag(const std::string& port) {
    if (!InitNVComm(port.c_str())) return false;
    std::uint8_t value[4];
    StoreLe32(value, downloadModeRequest);
    if (!WriteNVParam(std::int32_t(downloadModeFlagOffset), 4, value)) {
        CloseNVComm();
        return false;
    }
    return CloseNVComm() != 0;
}

}  // namespace benchory
