// The rules of single records (record_checks.h).
#include "store/record_checks.h"

#include <algorithm>
#include <iterator>

#include "model/protocol.h"

namespace telvaro::store {

namespace {

// The IEC 104 parameters; 0 stands for "the default" where one is declared.
Status CheckIec(const model::Iec104Params& p) {
  // Zero passes whatever the range, so an unset parameter is not rejected.
  const auto in = [](int64_t v, int64_t lo, int64_t hi) { return v == 0 || (v >= lo && v <= hi); };
  if (!in(p.K, 1, 32767) || !in(p.W, 1, 32767)) return Error("k、w 必须在 1-32767 之间", ErrCode::kInvalid);
  // Defaults are filled in before comparing, so a half-set pair is judged by the values it stands
  // for: k = 5 with w = 0 means w = 8 and is refused.
  const int64_t k = p.K == 0 ? 12 : p.K, w = p.W == 0 ? 8 : p.W;
  if (w > k) return Error("w 不能大于 k", ErrCode::kInvalid);
  for (int64_t t : {p.T0, p.T1, p.T2, p.T3})
    if (!in(t, 1, 255)) return Error("超时参数 t0-t3 必须在 1-255 秒之间", ErrCode::kInvalid);
  // As with k and w, t1 = 10 with t2 = 0 compares 10 with 10 and is refused, since t2 must be
  // strictly smaller.
  const int64_t t1 = p.T1 == 0 ? 15 : p.T1, t2 = p.T2 == 0 ? 10 : p.T2;
  if (t2 >= t1) return Error("t2 必须小于 t1", ErrCode::kInvalid);
  if (p.Cyclic < 0 || p.Cyclic > 86400) return Error("循环上送周期必须在 0-86400 秒之间", ErrCode::kInvalid);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(p.Deadband >= 0 && p.Deadband <= 100)) return Error("死区必须在 0-100% 之间", ErrCode::kInvalid);
  return {};
}

// Empty texts and a baud rate of 0 count as not set and pass.
Status CheckModbus(const model::ModbusParams& p) {
  if (!p.UnitMode.empty() && p.UnitMode != model::kUnitModeSingle && p.UnitMode != model::kUnitModePerDevice)
    return Error("单元模式无效，支持 single / per_device", ErrCode::kInvalid);
  if (p.RtuBaud != 0 && (p.RtuBaud < 1200 || p.RtuBaud > 115200))
    return Error("波特率必须在 1200-115200 之间", ErrCode::kInvalid);
  if (!p.RegisterLayout.empty() && p.RegisterLayout != model::kLayoutPacked && p.RegisterLayout != model::kLayoutNative)
    return Error("寄存器布局无效，支持 packed / native", ErrCode::kInvalid);
  return {};
}

}  // namespace

// Returns the first failure found. The IEC 104 and Modbus settings are both checked whatever the
// forwarder's protocol, so unused ones must be valid as well.
Status CheckForwarder(const model::Forwarder& f) {
  if (Status s = CheckIec(f.Params.Iec104); !s) return s;
  if (!(f.ListenPort == 502 || (f.ListenPort >= 1024 && f.ListenPort <= 65535)))
    return Error("监听端口无效(允许 502 或 1024-65535)", ErrCode::kInvalid);
  if (f.DefaultSlaveAddr < 1 || f.DefaultSlaveAddr > 247) return Error("默认从站地址必须在 1-247 之间", ErrCode::kInvalid);
  return CheckModbus(f.Params.Modbus);
}

// Looks at the record alone: whether the model exists is not checked here. An empty mode passes.
Status CheckDevice(const model::DeviceInstance& d) {
  if (d.Name.empty() || d.ModelID.empty()) return Error("名称/型号不能为空", ErrCode::kInvalid);
  if (!d.Mode.empty() && d.Mode != "manual" && d.Mode != "schedule")
    return Error("模式必须为 manual 或 schedule", ErrCode::kInvalid);
  return {};
}

Status CheckMappingPlace(const model::Forwarder& f, int64_t addr, int64_t qty, int64_t unit) {
  const model::ProtocolInfo* p = model::FindProtocol(f.Protocol);
  // With object addresses, qty and unit are not looked at. A protocol that FindProtocol does not
  // know falls through to the register rules below.
  if (p != nullptr && p->Addresses == model::Addressing::kObjects) {
    if (addr < 1 || addr > model::kMaxObjectAddress) return Error("信息体地址必须在 1-16777215 之间", ErrCode::kInvalid);
    return {};
  }
  // The last register must fit as well, and a quantity below 1 counts as one register. Address
  // 65534 with quantity 2 ends at 65535 and passes; with quantity 3 it would end at 65536 and is
  // refused.
  if (addr < 0 || addr > 65535 || addr + std::max<int64_t>(qty, 1) - 1 > 65535)
    return Error("寄存器地址必须在 0-65535 之间", ErrCode::kInvalid);
  if (unit < 0 || unit > 247) return Error("单元地址必须在 1-247 之间", ErrCode::kInvalid);
  return {};
}

Status CheckMappingIec(int64_t asduType, int64_t group, double deadband) {
  static constexpr int64_t kTypes[] = {0, 1, 3, 11, 13, 15};
  if (std::find(std::begin(kTypes), std::end(kTypes), asduType) == std::end(kTypes))
    return Error("ASDU 类型无效(允许 1、3、11、13、15)", ErrCode::kInvalid);
  if (group < 0 || group > 16) return Error("召唤组必须在 0-16 之间", ErrCode::kInvalid);
  // NaN is refused here in the same way as in CheckIec.
  if (!(deadband >= 0 && deadband <= 100)) return Error("死区必须在 0-100% 之间", ErrCode::kInvalid);
  return {};
}

}  // namespace telvaro::store
