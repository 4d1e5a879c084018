// The forwarder page as a plant's gateway: an RTU-over-TCP forwarder in
// gateway mode made through the form, two devices bound under their own units,
// a unit moved (refusals shown with the server's text), link faults set from
// the debug panel while the slave runs and seen by an RTU master, the
// server-paged, filtered mapping table, and the switch to the makers'
// register maps ("native" layout). Called from day.mjs with the devices
// "测试逆变器" and "测试电表" stored; leaves no forwarder of its own behind.
import net from 'node:net'

// Modbus CRC-16 (polynomial 0xA001, initial 0xFFFF), low byte first on the wire.
function crc16(bytes) {
  let crc = 0xffff
  for (const b of bytes) {
    crc ^= b
    for (let i = 0; i < 8; i++) crc = crc & 1 ? (crc >>> 1) ^ 0xa001 : crc >>> 1
  }
  return crc
}

// One RTU read of holding registers through TCP; resolves to {words} or
// {exception}, rejects when nothing comes back within 3 s.
function readRtu(port, unit, addr, qty) {
  return new Promise((resolve, reject) => {
    const pdu = [unit, 3, addr >> 8, addr & 0xff, qty >> 8, qty & 0xff]
    const crc = crc16(pdu)
    const sock = net.connect(port, '127.0.0.1')
    let buf = Buffer.alloc(0)
    const timer = setTimeout(() => {
      sock.destroy()
      reject(new Error(`rtu: no answer from unit ${unit}`))
    }, 3000)
    const done = (v) => {
      clearTimeout(timer)
      sock.destroy()
      resolve(v)
    }
    sock.on('connect', () => sock.write(Buffer.from([...pdu, crc & 0xff, crc >> 8])))
    sock.on('error', (e) => {
      clearTimeout(timer)
      reject(e)
    })
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d])
      if (buf.length < 5) return
      const frameLen = buf[1] & 0x80 ? 5 : 5 + buf[2]
      if (buf.length < frameLen) return
      const got = buf.readUInt16LE(frameLen - 2)
      if (got !== crc16(buf.subarray(0, frameLen - 2))) return reject(new Error('rtu: bad CRC in the answer'))
      if (buf[0] !== unit) return reject(new Error(`rtu: answer from unit ${buf[0]}, asked ${unit}`))
      if (buf[1] & 0x80) return done({ exception: buf[2] })
      done({ words: Array.from({ length: buf[2] / 2 }, (_, i) => buf.readUInt16BE(3 + 2 * i)) })
    })
  })
}

export async function gatewayForwarderSteps({ page, api, shot, nav, choose, fillIn, toast, eventually, freePort, setStep }) {
  const name = '网关转发'
  const port = await freePort()
  const expect = (ok, what) => {
    if (!ok) throw new Error(what)
  }
  const fwdByName = async () => (await api('GET', '/api/forwarders')).data.find((f) => f.name === name)
  const promptUnit = async (device, value) => {
    await page.locator(`[data-test="unit-edit-${device}"]`).first().click()
    await page.locator('.el-message-box__input input').fill(String(value))
    await page.locator('.el-message-box__btns button', { hasText: '确定' }).click()
    await page.locator('.el-message-box').first().waitFor({ state: 'hidden' })
  }

  setStep('create an RTU-over-TCP gateway forwarder through the form')
  await nav('forwarders', '转发管理')
  await page.click('[data-test="fwd-new"]')
  await fillIn('fwd-name', name)
  await fillIn('fwd-port', String(port))
  await choose('fwd-protocol', 'RTU over TCP')
  await choose('fwd-baud', '19200')
  await page.click('[data-test="fwd-gateway"]')
  await page.click('[data-test="fwd-save"]')
  await toast('转发器已创建')
  await page.locator('[data-test="fwd-detail"]', { hasText: '网关模式' }).waitFor()
  const fwd = await fwdByName()
  expect(fwd && fwd.protocol === 'modbus_rtu_tcp' && fwd.unit_mode === 'per_device' && fwd.rtu_baud === 19200,
    `stored forwarder: ${JSON.stringify(fwd)}`)

  setStep('bind two devices to the gateway; each gets its unit')
  await page.locator('.el-tabs__item', { hasText: '寄存器表' }).click()
  for (const device of ['测试逆变器', '测试电表']) {
    await choose('bind-device', device)
    await page.click('[data-test="bind-all"]')
    await toast('一键绑定完成')
  }
  await page.locator('[data-test="unit-测试逆变器"]', { hasText: '1' }).first().waitFor()
  const all = (await api('GET', `/api/forwarders/${fwd.id}/mappings`)).data
  const total = all.length
  await page.locator('[data-test="map-total"]', { hasText: `共 ${total} 个映射` }).waitFor()

  setStep('filter the mapping table and move the meter to another unit')
  await fillIn('map-q', '测试电表')
  await page.locator('[data-test="unit-测试电表"]', { hasText: '2' }).first().waitFor()
  const meterCount = all.filter((m) => m.device_name === '测试电表').length
  await page.locator('[data-test="map-total"]', { hasText: `共 ${meterCount} 个映射` }).waitFor()
  await promptUnit('测试电表', 1)
  await toast('单元地址 1 已被设备 测试逆变器 使用')
  await promptUnit('测试电表', 300)
  await toast('单元地址必须在 1-247 之间')
  await promptUnit('测试电表', 5)
  await toast('单元地址已修改')
  await page.locator('[data-test="unit-测试电表"]', { hasText: '5' }).first().waitFor()
  const meterUnits = new Set((await api('GET', `/api/forwarders/${fwd.id}/mappings?q=${encodeURIComponent('测试电表')}`)).data.map((m) => m.unit))
  expect(meterUnits.size === 1 && meterUnits.has(5), `meter units after the move: ${[...meterUnits]}`)
  await shot('06a-gateway-units')

  setStep('page through the mappings')
  await fillIn('map-q', '')
  await page.locator('[data-test="map-total"]', { hasText: `共 ${total} 个映射` }).waitFor()
  const pageSize = 50
  expect(total > pageSize, `${total} mappings fit one page of ${pageSize}`)
  const page2 = (await api('GET', `/api/forwarders/${fwd.id}/mappings?page=2&page_size=${pageSize}`)).data
  expect(page2.total === total && page2.items.length === total - pageSize, `page 2: ${JSON.stringify(page2).slice(0, 200)}`)
  await page.locator('[data-test="map-pager"] .btn-next').click()
  const lastOnPage2 = page2.items[page2.items.length - 1]
  await page.locator('[data-test="reg-table"] tbody tr').filter({ hasText: lastOnPage2.point_name }).first().waitFor()
  await eventually(`${page2.items.length} rows on page 2`, async () =>
    (await page.locator('[data-test="reg-table"] .el-table__body-wrapper tbody tr').count()) === page2.items.length)
  await shot('06b-gateway-pages')

  setStep('start the gateway and set link faults from the debug panel')
  await page.click(`[data-test="fwd-start-${name}"]`)
  await page.locator(`[data-test="fwd-status-${name}"]`, { hasText: '运行中' }).waitFor()
  const before = await readRtu(port, 5, 65520, 1)
  expect(before.words?.length === 1, `unit 5 before the faults: ${JSON.stringify(before)}`)
  await page.locator('.el-tabs__item', { hasText: '调试控制' }).click()
  await page.locator('[data-test="fault-active"]', { hasText: '无故障' }).waitFor()
  await fillIn('fault-no_answer_pct-0', '150')
  await page.click('[data-test="fault-save"]')
  await page.locator('[data-test="fault-error"]', { hasText: '无应答概率必须在 0-100 之间' }).waitFor()
  await fillIn('fault-no_answer_pct-0', '0')
  await page.click('[data-test="fault-add-unit"]')
  await fillIn('fault-unit-1', '5')
  await fillIn('fault-busy_pct-1', '100')
  await fillIn('fault-seed', '42')
  await page.click('[data-test="fault-save"]')
  await toast('故障设置已应用')
  await page.locator('[data-test="fault-active"]', { hasText: '故障注入中' }).waitFor()
  const faults = (await api('GET', `/api/forwarders/${fwd.id}/faults`)).data
  expect(faults.seed === 42 && faults.forwarder.no_answer_pct === 0 && faults.units.length === 1 &&
    faults.units[0].unit === 5 && faults.units[0].busy_pct === 100, `stored faults: ${JSON.stringify(faults)}`)
  // The running slave took them: unit 5 answers "busy", unit 1 still reads.
  const busy = await readRtu(port, 5, 65520, 1)
  expect(busy.exception === 6, `unit 5 with 100 % busy: ${JSON.stringify(busy)}`)
  const other = await readRtu(port, 1, 65520, 1)
  expect(other.words?.length === 1, `unit 1 beside it: ${JSON.stringify(other)}`)
  await shot('06c-gateway-faults')

  setStep('switch the gateway to the makers\' register maps through the form')
  await page.click(`[data-test="fwd-stop-${name}"]`)
  await page.locator(`[data-test="fwd-status-${name}"]`, { hasText: '已停止' }).waitFor()
  await page.click(`[data-test="fwd-edit-${name}"]`)
  await page.click('[data-test="fwd-native"]')
  await page.click('[data-test="fwd-save"]')
  await toast('已保存')
  await page.locator('[data-test="fwd-layout"]', { hasText: '原厂地址布局' }).waitFor()
  expect((await fwdByName()).register_layout === 'native', 'the layout is stored')
  // The inverter's power at its documented address, an input register.
  await page.locator('.el-tabs__item', { hasText: '寄存器表' }).click()
  await fillIn('map-q', '测试逆变器')
  await page.locator('[data-test="addr-active_power"]', { hasText: '5030–5031' }).first().waitFor()
  await page.locator('[data-test="input-active_power"]').first().waitFor()
  await page.click(`[data-test="fwd-start-${name}"]`)
  await page.locator(`[data-test="fwd-status-${name}"]`, { hasText: '运行中' }).waitFor()
  const remote = await readRtu(port, 1, 5137, 1)
  expect(remote.words?.length === 1, `unit 1 remote control at 5137: ${JSON.stringify(remote)}`)
  const notHolding = await readRtu(port, 1, 5030, 2)
  expect(notHolding.exception === 2, `a measurement read as a holding register: ${JSON.stringify(notHolding)}`)
  await shot('06d-gateway-native')

  setStep('stop and delete the gateway forwarder')
  await page.click(`[data-test="fwd-stop-${name}"]`)
  await page.locator(`[data-test="fwd-status-${name}"]`, { hasText: '已停止' }).waitFor()
  await page.click(`[data-test="fwd-del-${name}"]`)
  await page.locator('.el-message-box__btns button', { hasText: '删除' }).click()
  await toast('已删除')
  await eventually('the gateway forwarder to be gone', async () => !(await fwdByName()))
}
