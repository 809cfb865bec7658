#include "NvOperations.h"

#include "DiagnosticPort.h"
#include "EngineOperations.h"
#include "IdentityFormat.h"
#include "Kelmar.h"
#include "StationFlagFile.h"

namespace benchory {

namespace {

constexpr int fsnBox = 1011, imeiBox = 1012, btAddrBox = 1013;

// Writes ProductionParam in one connection; true when all three calls succeeded.
bool SendProductionParam(const std::string& port, const PhoneRecords& records) {
    if (!InitNVComm(port.c_str())) return false;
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

void WriteFsn(NvContext& context, const std::string& port, const std::string& fsn) {
    PutFsn(context.records, fsn);
    if (!SendProductionParam(port, context.records)) context.op.ShowMessage("Write FSN is error!\t");
}

void MarkImeiWritten(NvContext& context, const std::string& port) {
    context.records.SetStationWord(5, stateDone);
    SendProductionParam(port, context.records);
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
        context.op.ShowMessage("Read FSN error!\t");
        return;
    }
    context.records.productionParam = read.productionParam;
    context.records.btAddrInfo = read.btAddrInfo;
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
    WriteFsn(context, port, context.dialog.GetText(fsnBox));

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
    const std::uint64_t address = ParseHex64(bt);
    if (!IsValidBtAddress(address)) {
        context.op.ShowMessage("BT Addr is invalid!\t");
        context.dialog.SelectAllAndFocus(btAddrBox);
        return;
    }
    WriteBtAddress(context, port, address);
}

void SetStationFlags(NvContext& context, const std::string& port) {
    for (std::size_t i = 0; i < stationCount; ++i) {
        int selection = context.dialog.Selection(stationTable[i].listId);
        context.records.SetStationWord(StationId(i), selection == listItemDone ? stateDone : stateToDo);
    }
    context.records.ftmFlag = ComputeFtmFlag(context.records, context.records.ftmFlag);

    if (!InitNVComm(port.c_str())) {
        context.op.ShowMessage("Set FTM State error!\t");
        return;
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
        context.op.ShowMessage("Reset FTM State error!\t");
        return;
    }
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
