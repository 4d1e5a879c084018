// Device points, forwarders and mappings: generation, address allocation,
// overlap, port and slave-address rules, joins.
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "store/config_store.h"
#include "store/fixture.h"
#include "store/forwarding.h"
#include "store/vendor.h"

namespace telvaro::store {
namespace {

using model::DeviceInstance;
using model::Forwarder;
using testing::StoreTest;

class ForwardingTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    DeviceInstance d;
    d.UUID = "dev1";
    d.Name = "电表1";
    d.VendorID = "h3_vendor";
    d.ModelID = "h3_model";
    ASSERT_TRUE(config().CreateDevice(d).ok());
    auto pts = Select<model::DevicePoint>(*db()->Borrow(), "WHERE device_uuid = 'dev1' ORDER BY id");
    for (const auto& p : pts) point_[p.PointField] = p.PointID;
    fw_ = MakeForwarder("fw", 15020);
  }

  Forwarder MakeForwarder(const std::string& id, int64_t port) {
    Forwarder f;
    f.ID = id;
    f.Name = "转发 " + id;
    f.Protocol = "modbus_tcp";
    f.Status = model::RunStatus::kStopped;
    f.ListenPort = port;
    EXPECT_TRUE(forwarding().CreateForwarder(f).ok());
    return f;
  }

  std::vector<int64_t> Addrs(const std::vector<model::ForwardMapping>& ms) {
    std::vector<int64_t> out;
    for (const auto& m : ms) out.push_back(m.TargetAddr);
    return out;
  }

  std::map<std::string, std::string> point_;  // field -> point ID
  Forwarder fw_;
};

TEST_F(ForwardingTest, GeneratedPointsFollowTheModel) {
  auto pts = Select<model::DevicePoint>(*db()->Borrow(), "WHERE device_uuid = 'dev1' ORDER BY id");
  ASSERT_EQ(pts.size(), 40u);
  std::set<std::string> ids;
  for (size_t i = 0; i < pts.size(); ++i) {
    EXPECT_EQ(pts[i].PointField, "f" + std::to_string(i));
    EXPECT_EQ(pts[i].PointID.size(), 36u);
    ids.insert(pts[i].PointID);
    if (i) {
      EXPECT_GT(pts[i].ID, pts[i - 1].ID);
    }
  }
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(pts.back().Category, "control");
  EXPECT_EQ(pts[0].PointName, "P0");

  auto one = forwarding().GetDevicePoint(point_["f3"]);
  ASSERT_TRUE(one.ok() && one->has_value());
  EXPECT_EQ((*one)->PointField, "f3");
  EXPECT_FALSE(forwarding().GetDevicePoint("missing")->has_value());
  EXPECT_FALSE(forwarding().GetForwarder("missing")->has_value());

  EXPECT_EQ(forwarding().QuantityForPoint(point_["f0"]), 2);
  EXPECT_EQ(forwarding().QuantityForPoint(point_["f5"]), 1);
  EXPECT_EQ(forwarding().QuantityForPoint("no point"), 1);

  Status bad = forwarding().GenerateDevicePoints("dev9", "no_model");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "型号不存在: no_model");

  // A second point with an existing point_id is refused by the unique index.
  model::DevicePoint dup = pts[0];
  dup.ID = 0;
  auto lease = db()->Borrow();
  EXPECT_THROW(Insert(*lease, dup), SQLite::Exception);
}

TEST_F(ForwardingTest, BulkBindingAllocatesAddressesInRequestOrder) {
  auto made = forwarding().AddMappings("fw", {point_["f0"], point_["f1"], point_["f2"], point_["f3"]});
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(Addrs(*made), (std::vector<int64_t>{0, 2, 4, 6}));
  for (const auto& m : *made) EXPECT_TRUE(m.Enabled);

  // Already bound points are skipped; the rest go after the top.
  auto again = forwarding().AddMappings("fw", {point_["f0"], point_["f4"], point_["f4"]});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Addrs(*again), (std::vector<int64_t>{7}));
  auto none = forwarding().AddMappings("fw", {point_["f0"], point_["f1"]});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  EXPECT_TRUE(forwarding().AddMappings("no_fw", {}).ok());
  auto missing = forwarding().AddMappings("no_fw", {point_["f0"]});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "转发器不存在");

  // A point that does not exist (deleted since the caller listed it) refuses
  // the whole request: no mapping may point at nothing.
  auto ghost = forwarding().AddMappings("fw", {point_["f5"], "ghost"});
  ASSERT_FALSE(ghost.ok());
  EXPECT_EQ(ghost.error().message(), "点位不存在: ghost");
  auto listed = forwarding().ListMappings("fw");
  EXPECT_EQ(listed->size(), 5u);
}

TEST_F(ForwardingTest, BindingStartsAfterTheHighestRegisterInUse) {
  auto first = forwarding().AddMappings("fw", {point_["f0"], point_["f3"]});  // 0 (2 regs), 2
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(forwarding().UpdateMappingAddr((*first)[1].ID, 100).ok());
  ASSERT_TRUE(forwarding().UpdateMappingEnabled((*first)[1].ID, false).ok());  // disabled still occupies
  auto next = forwarding().AddMappings("fw", {point_["f4"]});
  EXPECT_EQ(Addrs(*next), (std::vector<int64_t>{101}));

  auto listed = forwarding().ListMappings("fw");
  EXPECT_EQ(Addrs(*listed), (std::vector<int64_t>{0, 100, 101}));
  EXPECT_FALSE((*listed)[1].Enabled);
}

TEST_F(ForwardingTest, MovingAMappingRefusesOverlaps) {
  auto made = forwarding().AddMappings("fw", {point_["f0"], point_["f1"]});  // 0..1, 2..3
  ASSERT_TRUE(made.ok());
  const std::string a = (*made)[0].ID, b = (*made)[1].ID;
  ASSERT_TRUE(forwarding().UpdateMappingAddr(b, 10).ok());

  struct Case {
    int64_t addr;
    const char* message;
  };
  const Case cases[] = {
      {9, "地址 9 与现有映射（地址 10，占 2 个寄存器）范围重叠"},
      {11, "地址 11 与现有映射（地址 10，占 2 个寄存器）范围重叠"},
      {10, "地址 10 与现有映射（地址 10，占 2 个寄存器）范围重叠"},
      {8, nullptr},   // 8 + 2 = 10: touching, not overlapping
      {12, nullptr},
      {12, nullptr},  // onto its own current range
      {-5, "寄存器地址必须在 0-65535 之间"},
      {70000, "寄存器地址必须在 0-65535 之间"},
      {65535, "寄存器地址必须在 0-65535 之间"},  // its second register would be 65536
      {65534, nullptr},
  };
  for (const auto& c : cases) {
    Status s = forwarding().UpdateMappingAddr(a, c.addr);
    if (c.message) {
      ASSERT_FALSE(s.ok()) << c.addr;
      EXPECT_EQ(s.error().message(), c.message);
    } else {
      EXPECT_TRUE(s.ok()) << c.addr << ": " << s.error().message();
      EXPECT_EQ((*forwarding().GetMapping(a))->TargetAddr, c.addr);
    }
  }
  Status missing = forwarding().UpdateMappingAddr("nope", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "映射不存在");
}

// An IEC 104 forwarder gives every point one information object address: a
// move is refused only onto an IOA in use or outside 1-16777215, and a move
// that is answered with success is stored.
TEST_F(ForwardingTest, MovingAnIec104MappingStoresTheNewIoa) {
  Forwarder f;
  f.ID = "iec";
  f.Name = "调度";
  f.Protocol = "iec104";
  f.ListenPort = 2404 + 10000;
  ASSERT_TRUE(forwarding().CreateForwarder(f).ok());
  auto made = forwarding().AddMappings("iec", {point_["f0"], point_["f1"]});  // IOA 1 and 2
  ASSERT_TRUE(made.ok());
  ASSERT_EQ(Addrs(*made), (std::vector<int64_t>{1, 2}));
  const std::string a = (*made)[0].ID;
  struct Case {
    int64_t ioa;
    const char* message;  // null: moved
  };
  const Case cases[] = {
      {2, "信息体地址 2 已被其他映射占用"},
      {0, "信息体地址必须在 1-16777215 之间"},
      {16777216, "信息体地址必须在 1-16777215 之间"},
      {3001, nullptr},
      {16777215, nullptr},
      {1, nullptr},
  };
  for (const auto& c : cases) {
    const int64_t before = (*forwarding().GetMapping(a))->TargetAddr;
    Status s = forwarding().UpdateMappingAddr(a, c.ioa);
    const int64_t after = (*forwarding().GetMapping(a))->TargetAddr;
    if (c.message) {
      ASSERT_FALSE(s.ok()) << c.ioa;
      EXPECT_EQ(s.error().message(), c.message);
      EXPECT_EQ(after, before) << c.ioa;
    } else {
      EXPECT_TRUE(s.ok()) << c.ioa << ": " << s.error().message();
      EXPECT_EQ(after, c.ioa);
    }
  }
}

// Every device gets a unit at its first bind; a gateway lays each unit out
// from 0 and tests overlaps within the unit only. Mappings from before units
// get theirs when the forwarder becomes a gateway.
TEST_F(ForwardingTest, UnitsPerDeviceAndGatewayAddressSpaces) {
  DeviceInstance d2;
  d2.UUID = "dev2";
  d2.Name = "电表2";
  d2.VendorID = "h3_vendor";
  d2.ModelID = "h3_model";
  ASSERT_TRUE(config().CreateDevice(d2).ok());
  std::map<std::string, std::string> point2;
  const auto pts2 = Select<model::DevicePoint>(*db()->Borrow(), "WHERE device_uuid = 'dev2'");
  for (const auto& p : pts2) point2[p.PointField] = p.PointID;

  // Single: one address space, units all the same.
  auto a = forwarding().AddMappings("fw", {point_["f0"], point2["f0"], point_["f1"]});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(Addrs(*a), (std::vector<int64_t>{0, 2, 4}));
  EXPECT_EQ((*a)[0].Unit, 1);
  EXPECT_EQ((*a)[1].Unit, 2);
  EXPECT_EQ((*a)[2].Unit, 1);

  // A gateway: each unit from 0.
  Forwarder gw = MakeForwarder("gw", 15021);
  gw.Params.Modbus.UnitMode = "per_device";
  ASSERT_TRUE(forwarding().UpdateForwarder(gw).ok());
  auto b = forwarding().AddMappings("gw", {point_["f0"], point2["f0"], point_["f1"], point2["f1"]});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(Addrs(*b), (std::vector<int64_t>{0, 0, 2, 2}));
  EXPECT_EQ((*b)[1].Unit, 2);
  // Moving within unit 1 ignores unit 2's registers, not unit 1's own.
  EXPECT_TRUE(forwarding().UpdateMappingAddr((*b)[0].ID, 4).ok());
  Status clash = forwarding().UpdateMappingAddr((*b)[0].ID, 3);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().message(), "地址 3 与现有映射（地址 2，占 2 个寄存器）范围重叠");

  // Units: unique, 1-247, for bound devices only; all of a device's mappings move.
  struct Case {
    std::string dev;
    int64_t unit;
    const char* message;
  };
  const Case cases[] = {
      {"dev2", 1, "单元地址 1 已被设备 电表1 使用"},
      {"dev2", 0, "单元地址必须在 1-247 之间"},
      {"dev2", 248, "单元地址必须在 1-247 之间"},
      {"nope", 5, "该设备未绑定到此转发器"},
      {"dev2", 2, nullptr},
      {"dev2", 9, nullptr},
  };
  for (const auto& c : cases) {
    Status st = forwarding().UpdateDeviceUnit("gw", c.dev, c.unit);
    if (c.message) {
      ASSERT_FALSE(st.ok()) << c.unit;
      EXPECT_EQ(st.error().message(), c.message);
    } else {
      EXPECT_TRUE(st.ok()) << st.error().message();
    }
  }
  auto gwMaps = forwarding().ListMappedPointsByForwarder("gw");
  ASSERT_TRUE(gwMaps.ok());
  for (const auto& m : *gwMaps) EXPECT_EQ(m.Unit, m.DeviceUUID == "dev2" ? 9 : 1) << m.PointField;
  // The unit of a later bind follows the device; the other forwarder is untouched.
  auto c = forwarding().AddMappings("gw", {point2["f3"]});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)[0].Unit, 9);
  EXPECT_EQ((*c)[0].TargetAddr, 4);
  auto fwMaps = forwarding().ListMappings("fw");
  ASSERT_TRUE(fwMaps.ok());
  for (const auto& m : *fwMaps) EXPECT_NE(m.Unit, 9);

  // Mappings of an older file (unit 0) get units when it becomes a gateway.
  Sql("UPDATE forward_mappings SET unit = 0 WHERE forwarder_id = 'fw'");
  auto stored = forwarding().GetForwarder("fw");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  Forwarder fw = **stored;
  fw.Params.Modbus.UnitMode = "per_device";
  ASSERT_TRUE(forwarding().UpdateForwarder(fw).ok());
  auto migrated = forwarding().ListMappedPointsByForwarder("fw");
  ASSERT_TRUE(migrated.ok());
  for (const auto& m : *migrated) EXPECT_EQ(m.Unit, m.DeviceUUID == "dev1" ? 1 : 2) << m.DeviceUUID;

  fw.Params.Modbus.UnitMode = "gateway";
  Status bad = forwarding().UpdateForwarder(fw);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "单元模式无效，支持 single / per_device");
  fw.Params.Modbus.UnitMode = "single";
  fw.Params.Modbus.RtuBaud = 600;
  bad = forwarding().UpdateForwarder(fw);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "波特率必须在 1200-115200 之间");
}

TEST_F(ForwardingTest, PortAndSlaveAddressRules) {
  const char* kPort = "监听端口无效(允许 502 或 1024-65535)";
  const char* kSlave = "默认从站地址必须在 1-247 之间";
  struct Case {
    int64_t port;
    int slave;
    const char* create;  // message of CreateForwarder, nullptr = accepted
    const char* update;  // message of UpdateForwarder
  };
  const Case cases[] = {
      {502, 1, nullptr, nullptr},    {1024, 247, nullptr, nullptr}, {65535, 5, nullptr, nullptr},
      {0, 1, kPort, kPort},          {80, 1, kPort, kPort},         {501, 1, kPort, kPort},
      {503, 1, kPort, kPort},        {1023, 1, kPort, kPort},       {65536, 1, kPort, kPort},
      {2000, 0, nullptr, kSlave},    {2001, 248, kSlave, kSlave},   {2002, 255, kSlave, kSlave},
      {15020, 1, "监听端口已被占用", "监听端口已被占用"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Forwarder f;
    f.ID = "c" + std::to_string(n++);
    f.Name = f.ID;
    f.ListenPort = c.port;
    f.DefaultSlaveAddr = static_cast<uint8_t>(c.slave);
    Status s = forwarding().CreateForwarder(f);
    if (c.create) {
      ASSERT_FALSE(s.ok()) << c.port << "/" << c.slave;
      EXPECT_EQ(s.error().message(), c.create);
    } else {
      ASSERT_TRUE(s.ok()) << c.port << "/" << c.slave << ": " << s.error().message();
      if (c.slave == 0) {
        EXPECT_EQ((*forwarding().GetForwarder(f.ID))->DefaultSlaveAddr, 1);
      }
      Sql("DELETE FROM forwarders WHERE id = ?", {f.ID});
    }
    // Update of an existing forwarder with the same values.
    Forwarder u = fw_;
    u.ListenPort = c.port;
    u.DefaultSlaveAddr = static_cast<uint8_t>(c.slave);
    if (c.port == 15020) {  // the port of another forwarder
      Forwarder other = MakeForwarder("other", 15099);
      other.ListenPort = 15020;
      u = other;
    }
    Status us = forwarding().UpdateForwarder(u);
    if (c.update) {
      ASSERT_FALSE(us.ok()) << c.port << "/" << c.slave;
      EXPECT_EQ(us.error().message(), c.update);
    } else {
      EXPECT_TRUE(us.ok()) << c.port << "/" << c.slave << ": " << us.error().message();
    }
    ASSERT_TRUE(forwarding().UpdateForwarder(fw_).ok());  // its own unchanged port
  }
  // The unique index backs the rule up.
  Forwarder dup = fw_;
  dup.ID = "dup";
  auto lease = db()->Borrow();
  EXPECT_THROW(Insert(*lease, dup), SQLite::Exception);
}

TEST_F(ForwardingTest, DeleteForwarder) {
  ASSERT_TRUE(forwarding().AddDeviceAllPoints("fw", "dev1").ok());
  Forwarder other = MakeForwarder("fw2", 15030);
  ASSERT_TRUE(forwarding().AddDeviceAllPoints("fw2", "dev1").ok());
  // Whether a running forwarder may go is the operations' check (the app's
  // forwarder tests); the store deletes it with its mappings.
  ASSERT_TRUE(forwarding().DeleteForwarder("fw").ok());
  EXPECT_EQ(CountOf("SELECT count(*) FROM forward_mappings WHERE forwarder_id = 'fw'"), 0);
  EXPECT_EQ(CountOf("SELECT count(*) FROM forward_mappings WHERE forwarder_id = 'fw2'"), 40);
  Status missing = forwarding().DeleteForwarder("fw");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "record not found");

  auto list = forwarding().ListForwarders();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].DefaultSlaveAddr, 1);
  EXPECT_EQ((*list)[0].Protocol, "modbus_tcp");
}

TEST_F(ForwardingTest, DeviceBindingAndJoins) {
  auto n = forwarding().AddDeviceAllPoints("fw", "dev1");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 40);
  EXPECT_EQ(*forwarding().AddDeviceAllPoints("fw", "dev1"), 0);
  auto empty = forwarding().AddDeviceAllPoints("fw", "no_device");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "该设备尚未生成 point，请检查型号配置");

  auto mapped = forwarding().ListMappedPointsByForwarder("fw");
  ASSERT_TRUE(mapped.ok());
  ASSERT_EQ(mapped->size(), 40u);
  EXPECT_EQ((*mapped)[0].PointField, "f0");
  EXPECT_EQ((*mapped)[0].DeviceName, "电表1");
  EXPECT_EQ((*mapped)[0].ModelID, "h3_model");
  EXPECT_EQ((*mapped)[3].TargetAddr, 6);  // after three 2-register points
  EXPECT_EQ((*mapped)[39].TargetAddr, 42);
  EXPECT_TRUE((*mapped)[0].Enabled);

  Forwarder fw2 = MakeForwarder("fw2", 15031);
  ASSERT_TRUE(forwarding().AddMappings("fw2", {point_["f7"]}).ok());
  auto status = forwarding().ListAllPointsWithForwarderStatus("fw2", "dev1");
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(status->size(), 40u);
  EXPECT_EQ((*status)[0].PointField, "f39");  // "control" sorts before "measure"
  int mapped_count = 0;
  for (const auto& p : *status) {
    if (p.IsMapped) {
      ++mapped_count;
      EXPECT_EQ(p.PointField, "f7");
      EXPECT_EQ(p.TargetAddr, 0);
      EXPECT_FALSE(p.MappingID.empty());
      EXPECT_TRUE(p.Enabled);
    } else {
      EXPECT_TRUE(p.MappingID.empty());
      EXPECT_FALSE(p.Enabled);
    }
  }
  EXPECT_EQ(mapped_count, 1);
  EXPECT_EQ(forwarding().ListAllPointsWithForwarderStatus("fw2", "")->size(), 40u);

  auto unbound = forwarding().ListPointsNotInForwarder("dev1", "fw2");
  ASSERT_EQ(unbound->size(), 39u);
  EXPECT_EQ((*unbound)[0].PointField, "f0");
  EXPECT_EQ(forwarding().ListPointsNotInForwarder("dev1", "fw")->size(), 0u);

  // A mapping whose point is gone is left out of the joins.
  Sql("DELETE FROM device_points WHERE point_id = ?", {point_["f0"]});
  EXPECT_EQ(forwarding().ListMappedPointsByForwarder("fw")->size(), 39u);
}

TEST_F(ForwardingTest, InsertedMappingIsEnabledAndGetsAnID) {
  model::ForwardMapping m;
  m.ForwarderID = "fw";
  m.PointID = point_["f1"];
  m.TargetAddr = 3;
  m.Enabled = false;
  {
    auto lease = db()->Borrow();
    Insert(*lease, m);
  }
  EXPECT_EQ(m.ID.size(), 36u);
  EXPECT_TRUE(m.Enabled);
  EXPECT_TRUE((*forwarding().GetMapping(m.ID))->Enabled);
  ASSERT_TRUE(forwarding().UpdateMappingEnabled(m.ID, false).ok());
  EXPECT_FALSE((*forwarding().GetMapping(m.ID))->Enabled);
  ASSERT_TRUE(forwarding().DeleteMapping(m.ID).ok());
  EXPECT_FALSE(forwarding().GetMapping(m.ID)->has_value());
}

TEST_F(ForwardingTest, RegistryAdaptersHandOutCopies) {
  auto vendors = ListVendors(registry_.get(), "meter");
  ASSERT_TRUE(vendors.ok());
  bool found = false;
  for (const auto& v : *vendors) found |= v.ID == "h3_vendor";
  EXPECT_TRUE(found);
  EXPECT_TRUE(ListVendors(registry_.get(), "no_such_type")->empty());

  auto models = ListModels(registry_.get(), "h3_vendor", "");
  ASSERT_EQ(models->size(), 1u);
  (*models)[0].Points.clear();  // a copy: the registry keeps its points
  auto m = GetModel(registry_.get(), "h3_model");
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->Points.size(), 40u);
  EXPECT_FALSE(GetModel(registry_.get(), "missing")->has_value());
}

// Stores built without point tables: no points can be generated, the
// adapters answer nothing.
TEST_F(ForwardingTest, WithoutRegistryPointGenerationIsRefusedAndAdaptersAreEmpty) {
  Stores bare(*db(), nullptr);
  Status s = bare.forwarding.GenerateDevicePoints("dev", "sg110hx");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "点表未初始化");

  model::DeviceInstance d;
  d.UUID = "dev";
  d.Name = "n";
  d.VendorID = "v";
  d.ModelID = "sg110hx";
  Status c = bare.config.CreateDevice(d);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "点表未初始化");
  EXPECT_TRUE(bare.config.GetDevice("dev")->has_value());  // the device stays, without points
  EXPECT_EQ(bare.forwarding.QuantityForPoint("anything"), 1);

  EXPECT_TRUE(ListVendors(nullptr, "")->empty());
  EXPECT_TRUE(ListModels(nullptr, "", "")->empty());
  EXPECT_FALSE(GetModel(nullptr, "sg110hx")->has_value());
}


// ---- concurrent writers ----

namespace concurrent {

// Every register of the forwarder's mappings, with how many mappings use it.
std::map<int64_t, int> RegisterUse(ForwardingStore& fs, const std::string& fw) {
  std::map<int64_t, int> use;
  auto list = fs.ListMappings(fw);
  for (const auto& m : *list)
    for (int64_t r = m.TargetAddr; r < m.TargetAddr + fs.QuantityForPoint(m.PointID); ++r) ++use[r];
  return use;
}

}  // namespace concurrent

// Binds of many clients at once must never map two points to one register,
// nor one point twice.
TEST_F(ForwardingTest, ConcurrentBindsNeverOverlap) {
  constexpr int kClients = 20;
  std::vector<std::string> devices;
  for (int i = 0; i < kClients; ++i) {
    DeviceInstance d;
    d.UUID = "cdev" + std::to_string(i);
    d.Name = d.UUID;
    d.VendorID = "h3_vendor";
    d.ModelID = "h3_model";
    ASSERT_TRUE(config().CreateDevice(d).ok());
    devices.push_back(d.UUID);
  }
  std::atomic<int> ready{0}, failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kClients; ++i) {
    ts.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kClients) std::this_thread::yield();
      // Half bind the whole device, half its points one request each way.
      if (i % 2 == 0) {
        if (!forwarding().AddDeviceAllPoints("fw", devices[i]).ok()) ++failed;
      } else {
        auto pts = forwarding().ListPointsNotInForwarder(devices[i], "fw");
        std::vector<std::string> ids;
        for (const auto& p : *pts) ids.push_back(p.PointID);
        if (!forwarding().AddMappings("fw", ids).ok()) ++failed;
        if (!forwarding().AddMappings("fw", {ids.front()}).ok()) ++failed;  // a repeat is skipped
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(forwarding().ListMappings("fw")->size(), static_cast<std::size_t>(kClients * 40));
  int twice = 0;
  for (const auto& [reg, n] : concurrent::RegisterUse(forwarding(), "fw")) twice += n > 1;
  EXPECT_EQ(twice, 0) << "registers mapped more than once";
}

TEST_F(ForwardingTest, APointIsBoundOncePerForwarderEvenBySql) {
  ASSERT_TRUE(forwarding().AddMappings("fw", {point_["f3"]}).ok());
  EXPECT_ANY_THROW(Sql("INSERT INTO forward_mappings (id, forwarder_id, point_id, target_addr) VALUES ('x', 'fw', ?, 50)",
                       {point_["f3"]}));
  MakeForwarder("fw2", 15021);
  EXPECT_TRUE(forwarding().AddMappings("fw2", {point_["f3"]}).ok());  // another forwarder may bind it too
}

// A file written before the unique index may repeat a binding: the migration
// keeps the earliest and adds the index.
TEST_F(ForwardingTest, MigrationDropsRepeatedBindingsAndAddsTheIndex) {
  ASSERT_TRUE(forwarding().AddMappings("fw", {point_["f3"]}).ok());
  Sql("DROP INDEX uq_forward_mappings_forwarder_id_point_id");
  Sql("INSERT INTO forward_mappings (id, forwarder_id, point_id, target_addr) VALUES ('dup', 'fw', ?, 50)",
      {point_["f3"]});
  ASSERT_EQ(forwarding().ListMappings("fw")->size(), 2u);
  ASSERT_TRUE(Reopen(path_).ok());
  auto left = forwarding().ListMappings("fw");
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].TargetAddr, 0);
  EXPECT_ANY_THROW(Sql("INSERT INTO forward_mappings (id, forwarder_id, point_id, target_addr) VALUES ('d2', 'fw', ?, 60)",
                       {point_["f3"]}));
}

// The device and its points are one write: when the points cannot be written
// the device is not stored either.
TEST_F(ForwardingTest, DeviceAndPointsAreWrittenTogether) {
  Sql("CREATE TRIGGER no_points BEFORE INSERT ON device_points BEGIN SELECT RAISE(ABORT, 'boom'); END");
  DeviceInstance d;
  d.UUID = "half";
  d.Name = "n";
  d.VendorID = "h3_vendor";
  d.ModelID = "h3_model";
  EXPECT_FALSE(config().CreateDevice(d).ok());
  EXPECT_FALSE(config().GetDevice("half")->has_value());
}

// Devices left without points (an older version killed between the two
// writes) get them from GenerateMissingPoints; devices of unknown models are
// left alone.
TEST_F(ForwardingTest, MissingPointsAreGenerated) {
  Sql("DELETE FROM device_points WHERE device_uuid = 'dev1'");
  Sql("INSERT INTO device_instances (uuid, name, vendor_id, model_id) VALUES ('ghost', 'g', 'v', 'no_such_model')");
  auto made = forwarding().GenerateMissingPoints();
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(*made, 1);
  auto bound = forwarding().AddDeviceAllPoints("fw", "dev1");
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  EXPECT_EQ(*bound, 40);
  EXPECT_EQ(*forwarding().GenerateMissingPoints(), 0);
}
// Units are for gateways: a single slave and an IEC 104 station take a 248th
// device (bound without a unit), a gateway refuses it, and a single slave
// with more than 247 devices cannot become a gateway.
TEST_F(ForwardingTest, OnlyAGatewayRunsOutOfUnits) {
  Forwarder iec = MakeForwarder("iec", 15022);
  iec.Protocol = "iec104";
  ASSERT_TRUE(forwarding().UpdateForwarder(iec).ok());
  Forwarder gw = MakeForwarder("gw", 15023);
  gw.Params.Modbus.UnitMode = "per_device";
  ASSERT_TRUE(forwarding().UpdateForwarder(gw).ok());
  std::vector<std::string> firstPoints{point_["f0"]};
  for (int i = 2; i <= 248; ++i) {
    DeviceInstance d;
    d.UUID = "d" + std::to_string(i);
    d.Name = "电表" + std::to_string(i);
    d.VendorID = "h3_vendor";
    d.ModelID = "h3_model";
    ASSERT_TRUE(config().CreateDevice(d).ok());
    firstPoints.push_back(Select<model::DevicePoint>(*db()->Borrow(), "WHERE device_uuid = '" + d.UUID + "' AND point_field = 'f0'")
                              .at(0)
                              .PointID);
  }
  const std::vector<std::string> first247(firstPoints.begin(), firstPoints.end() - 1);
  for (const char* fwd : {"fw", "iec", "gw"}) ASSERT_TRUE(forwarding().AddMappings(fwd, first247).ok()) << fwd;
  for (const char* fwd : {"fw", "iec"}) {
    auto last = forwarding().AddMappings(fwd, {firstPoints.back()});
    ASSERT_TRUE(last.ok()) << fwd << ": " << last.error().message();
    ASSERT_EQ(last->size(), 1u);
    EXPECT_EQ((*last)[0].Unit, 0) << fwd;
  }
  auto refused = forwarding().AddMappings("gw", {firstPoints.back()});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "网关单元地址已用尽(1-247)");
  Forwarder fw = **forwarding().GetForwarder("fw");
  fw.Params.Modbus.UnitMode = "per_device";
  Status toGateway = forwarding().UpdateForwarder(fw);
  ASSERT_FALSE(toGateway.ok());
  EXPECT_EQ(toGateway.error().message(), "网关单元地址已用尽(1-247)");
}

// A bind racing the deletion of the device leaves no mapping behind: points
// that are gone when the bind writes are refused, not bound.
TEST_F(ForwardingTest, PointsGoneBeforeTheBindAreNotBound) {
  const std::string f0 = point_["f0"];
  ASSERT_TRUE(config().DeleteDevice("dev1").ok());
  auto r = forwarding().AddMappings("fw", {f0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "点位不存在: " + f0);
  EXPECT_TRUE(forwarding().ListMappings("fw")->empty());
}
}  // namespace
}  // namespace telvaro::store
