// The console as an operator's tool at fleet scale, in the browser session of
// day.mjs (called from its main() with its helpers, after the other steps):
// the clock dialog changing only the speed, an alarm storm at thousands of
// devices while the page keeps answering clicks, the alarm page's
// acknowledgement, fleet actions on the device page (a bulk stop of 1,000
// devices chosen by filter), the traffic log and the register table of a
// forwarder, a history curve across a reload, and the log and settings
// pages. Steps that need an endpoint the server does not offer print
// "SKIPPED" with the reason and go on.
import { execFile } from 'node:child_process'

const STORM = Number(process.env.TELVARO_STORM_DEVICES || 5000)

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

// Runs `n` async jobs with at most `width` at once.
async function pool(n, width, job) {
  let next = 0
  const worker = async () => {
    while (next < n) await job(next++)
  }
  await Promise.all(Array.from({ length: Math.min(width, n) }, worker))
}

function mbpoll(args) {
  return new Promise((resolve) => {
    execFile('mbpoll', args, { timeout: 10000 }, (err, stdout, stderr) => resolve({ code: err ? err.code ?? 1 : 0, out: `${stdout}${stderr}` }))
  })
}

export async function consoleAtScale(t) {
  const { page, api, base, nav, shot, eventually, sleep, choose, fillIn, toast, freePort, setStep } = t
  const expect = (ok, what) => {
    if (!ok) throw new Error(what)
  }
  // The server offers this route (a route it does not know answers 404).
  const offers = async (method, url, body) => {
    const res = await fetch(base + url, { method, headers: body ? { 'Content-Type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined })
    expect(res.status !== 404, `${method} ${url}: the server does not offer it`)
    return true
  }
  const skip = (what, why) => console.log(`browser_console: SKIPPED ${what}: ${why}`)
  const simMs = (text) => {
    const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})/.exec(text)
    return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6])
  }

  setStep('the clock dialog changes only the speed')
  await api('PUT', '/api/sim-clock', { set_time: false, speed: 1 })
  await nav('dashboard', '总览')
  const before = simMs((await api('GET', '/api/sim-clock')).data.sim_time)
  const wallBefore = Date.now()
  await page.click('[data-test="clock-set"]')
  await page.locator('[data-test="clock-dialog"]').waitFor()
  expect(!(await page.locator('[data-test="clock-settime"]').getAttribute('class')).includes('is-checked'), '"设置时刻" is on when the dialog opens')
  const timeShown = await page.locator('[data-test="clock-time"]').locator('xpath=descendant-or-self::input').first().inputValue()
  expect(timeShown === '', `the time field is pre-filled with "${timeShown}"`)
  await page.click('[data-test="clock-speed-10"]')
  await shot('20-clock-dialog-speed-only')
  await page.click('[data-test="clock-apply"]')
  await toast('仿真时钟已更新')
  const after = (await api('GET', '/api/sim-clock')).data
  const moved = (simMs(after.sim_time) - before) / 1000
  const wall = (Date.now() - wallBefore) / 1000
  expect(after.speed === 10, `the speed reads ${after.speed} after choosing ×10`)
  // At most ten simulated seconds per wall second (plus the clock's second
  // granularity): never back, never a jump.
  expect(moved >= 0 && moved <= wall * 10 + 2, `the simulated time moved ${moved} s in ${wall.toFixed(1)} s of wall time`)
  await page.locator('[data-test="sim-speed"]', { hasText: '×10' }).waitFor()
  console.log(`browser_console: speed-only clock change kept the time (moved ${moved} s in ${wall.toFixed(1)} s at ×1→×10)`)
  await api('PUT', '/api/sim-clock', { set_time: false, speed: 1 })

  setStep('settings page')
  await nav('settings', '系统设置')
  await page.locator('[data-test="set-alarm_retention"]').waitFor()
  // Enough to hold the storm's alarms, and a change from what is stored.
  let retention = Math.max(20000, STORM * 3)
  if ((await api('GET', '/api/settings')).data.alarm_retention === retention) retention += 1000
  await fillIn('set-alarm_retention', String(retention))
  await page.locator('[data-test="set-log_level"]').click() // leave the number field: it commits
  await page.keyboard.press('Escape')
  await page.click('[data-test="settings-save"]')
  await toast('设置已保存')
  const settings = (await api('GET', '/api/settings')).data
  expect(settings.alarm_retention === retention, `alarm_retention reads ${settings.alarm_retention} after saving ${retention}`)
  await shot('21-settings')

  setStep(`an alarm storm at ${STORM} devices`)
  const stations = (await api('GET', '/api/stations')).data
  const scenario = (await api('GET', '/api/scenarios')).data.find((s) => s.dev_type === 'meter')
  const model = (await api('GET', '/api/models')).data.find((m) => m.id === 'adw300')
  const made = await api('POST', '/api/devices/bulk', {
    name_prefix: '风暴-', count: STORM, first_number: 0, number_width: 4, model_id: 'adw300', vendor_id: model?.vendor_id || '',
    station_id: stations[0].id, scenario_id: scenario?.id || '', mode: 'manual', start: true,
  })
  expect(made.code === 0, `bulk creation of ${STORM} devices failed: ${made.message}`)
  const stormUUIDs = made.data.uuids
  await api('DELETE', '/api/alarms')
  await nav('dashboard', '总览')
  await page.locator('[data-test="alarm-table"]').waitFor()
  const tallyBefore = (await api('GET', '/api/alarms/tally')).data.unacked
  // Each interruption raises one alarm, pushed to the console as its own frame.
  let stormDone = false
  const stormStart = Date.now()
  const storm = pool(stormUUIDs.length, 24, async (i) => {
    await api('POST', `/api/devices/${stormUUIDs[i]}/interrupt`, { enabled: true })
  }).then(() => (stormDone = true))
  // The page's own answer time: from the click event's time stamp (when the
  // input arrived, before it waited for a busy page) to the first frame
  // showing the pop-over. The driver's round trip on a loaded machine is
  // printed beside it.
  await page.evaluate(() => {
    window.__bellAnswers = []
    document.querySelector('[data-test="alarm-bell"]').addEventListener('click', (e) => {
      const t0 = e.timeStamp
      const look = () => {
        const pop = document.querySelector('[data-test="alarm-pop"]')
        if (pop && pop.offsetParent !== null) window.__bellAnswers.push(performance.now() - t0)
        else requestAnimationFrame(look)
      }
      requestAnimationFrame(look)
    }, { capture: true })
  })
  const clicks = []
  const lags = []
  let maxNotes = 0
  let maxBurst = 0
  const burstCount = async () => {
    const texts = await page.locator('[data-test="alarm-burst"]').allTextContents()
    return Math.max(0, ...texts.map((x) => Number((/(\d+) 条新告警/.exec(x) || [0, 0])[1])))
  }
  // Raw mouse clicks at fixed places (the header does not move): the
  // driver's own checks before a click cost seconds on a loaded machine.
  const centre = async (sel) => {
    const b = await page.locator(sel).boundingBox()
    return [b.x + b.width / 2, b.y + b.height / 2]
  }
  const bellAt = await centre('[data-test="alarm-bell"]')
  const titleAt = await centre('.page-title')
  while (!stormDone) {
    // A click on the bell and the time until its pop-over answers.
    const c0 = Date.now()
    await page.mouse.click(...bellAt)
    await page.locator('[data-test="alarm-pop"]').waitFor({ state: 'visible', timeout: 30000 })
    clicks.push(Date.now() - c0)
    await page.mouse.click(...titleAt) // closes the pop-over
    await page.locator('[data-test="alarm-pop"]').waitFor({ state: 'hidden', timeout: 30000 })
    lags.push(await page.evaluate(() => new Promise((r) => {
      const s = performance.now()
      setTimeout(() => r(performance.now() - s), 0)
    })))
    maxNotes = Math.max(maxNotes, await page.locator('.el-notification').count())
    maxBurst = Math.max(maxBurst, await burstCount())
    if (clicks.length === 1) await shot('22-alarm-storm')
    await sleep(300)
  }
  await storm
  const answers = await page.evaluate(() => window.__bellAnswers)
  const stormSecs = ((Date.now() - stormStart) / 1000).toFixed(1)
  const unacked = await eventually('the bell to count the storm', async () => {
    const n = (await api('GET', '/api/alarms/tally')).data.unacked
    const shown = await page.locator('[data-test="alarm-bell"]').getAttribute('title')
    return n >= tallyBefore + STORM && shown === `未确认告警 ${n} 条` ? n : 0
  }, 30000)
  maxNotes = Math.max(maxNotes, await page.locator('.el-notification').count())
  maxBurst = Math.max(maxBurst, await burstCount())
  console.log(`browser_console: storm of ${STORM} alarm frames in ${stormSecs} s; ${clicks.length} clicks on the bell answered by the page in median ${median(answers).toFixed(0)} ms, max ${Math.max(...answers).toFixed(0)} ms ` +
    `(driver round trip median ${median(clicks)} ms, max ${Math.max(...clicks)} ms); ` +
    `event-loop lag median ${median(lags).toFixed(0)} ms, max ${Math.max(...lags).toFixed(0)} ms; at most ${maxNotes} notifications open, one telling up to ${maxBurst} alarms; bell counts ${unacked} unacked`)
  expect(answers.length === clicks.length && clicks.length >= 1, `${answers.length} of ${clicks.length} clicks were answered during the storm`)
  // A generous sanity bound for a shared machine; the figures above are the measure.
  expect(Math.max(...answers) < 10000, `the page took ${Math.max(...answers).toFixed(0)} ms to answer a click during the storm`)
  expect(maxNotes <= 3, `${maxNotes} notifications were open at once during the storm`)
  // One pop-up tells many alarms (the storm's frames come far closer than 1 s).
  expect(maxBurst >= Math.min(100, STORM), `the burst notification told at most ${maxBurst} alarms`)
  await shot('23-after-storm')

  setStep('the alarm page: filter, acknowledge one, acknowledge all matching')
  await nav('alarms', '告警中心')
  await page.locator('[data-test="alarm-list"] .el-table__row').first().waitFor()
  const total = Number(await page.locator('[data-test="alarm-total"]').textContent())
  expect(total >= STORM, `the alarm page lists ${total} alarms after a storm of ${STORM}`)
  await choose('f-acked', '未确认')
  const firstAck = page.locator('[data-test="alarm-list"] [data-test^="ack-"]').first()
  const ackTest = await firstAck.getAttribute('data-test')
  const ackId = Number(ackTest.slice(4))
  await firstAck.click()
  await toast('已确认')
  const one = (await api('GET', `/api/alarms?page=1&page_size=1000&acked=true`)).data.items
  expect(one.some((a) => a.id === ackId), `alarm ${ackId} is not acknowledged on the server`)
  await shot('24-alarm-page')
  await page.click('[data-test="ack-all"]')
  await page.locator('.el-message-box__btns button', { hasText: '确认' }).click()
  await toast('已确认')
  await page.locator('[data-test="alarm-total"]', { hasText: /^0$/ }).waitFor({ timeout: 20000 })
  const tally = (await api('GET', '/api/alarms/tally')).data
  expect(tally.unacked === 0, `${tally.unacked} alarms unacknowledged after "确认全部"`)
  await page.locator('[data-test="count-critical"]', { hasText: /^0$/ }).waitFor()
  await shot('25-alarm-page-acked')

  setStep('the log page')
  await nav('logs', '系统日志')
  await page.locator('[data-test="log-table"] .el-table__row').first().waitFor()
  await fillIn('log-search', '切换设备通讯中断')
  await eventually('the log filtered by text', async () => {
    const rows = await page.locator('[data-test="log-table"] .el-table__row').allTextContents()
    return rows.length > 0 && rows.every((r) => r.includes('切换设备通讯中断'))
  })
  const firstPage = await page.locator('[data-test="log-table"] .el-table__row').count()
  await page.click('[data-test="log-more"]')
  await eventually('older log records', async () => (await page.locator('[data-test="log-table"] .el-table__row').count()) > firstPage)
  await fillIn('log-search', '')
  await eventually('information records listed', async () =>
    (await page.locator('[data-test="log-table"] .el-table__row .el-tag').allTextContents()).includes('信息'))
  await page.locator('[data-test="log-level"] .el-radio-button', { hasText: '警告及以上' }).click()
  await eventually('only warnings and errors', async () => {
    const tags = await page.locator('[data-test="log-table"] .el-table__row .el-tag').allTextContents()
    return tags.every((x) => x === '警告' || x === '错误')
  })
  await shot('26-logs')

  setStep('fleet actions: a bulk stop of 1,000 devices chosen by filter')
  // The storm's devices are numbered 风暴-0000 on: "风暴-1" picks 风暴-1000 … 风暴-1999.
  const big = STORM >= 2000
  const chosen = big ? 1000 : Math.min(STORM, 1000)
  const q = big ? '风暴-1' : '风暴-0'
  await nav('devices', '设备管理')
  await fillIn('device-search', q)
  await page.locator('[data-test="device-count"]', { hasText: `共 ${chosen} 台符合筛选条件` }).waitFor({ timeout: 20000 })
  await page.locator('[data-test="device-pick-page"]').click()
  await page.locator('[data-test="device-pick-all"]').click()
  await page.locator('[data-test="device-picked"]', { hasText: `全部 ${chosen} 个` }).waitFor()
  await shot('27-devices-all-matching')
  if (!(await offers('POST', '/api/devices/batch', { action: 'stop', uuids: [] }))) {
    skip('the bulk stop', 'POST /api/devices/batch is not offered by this server')
  } else {
    const s0 = Date.now()
    await page.click('[data-test="batch-stop"]')
    await page.locator('.el-message-box__btns button', { hasText: '停止' }).click()
    await toast(`已停止 ${chosen} 台设备`)
    const runningLeft = (await api('GET', `/api/devices?q=${encodeURIComponent(q)}&status=running&page=1&page_size=1`)).data.total
    expect(runningLeft === 0, `${runningLeft} of the filtered devices still run after the bulk stop`)
    const others = (await api('GET', `/api/devices?q=${encodeURIComponent('风暴-')}&status=running&page=1&page_size=1`)).data.total
    expect(others === STORM - chosen, `${others} of the storm's devices outside the filter still run (expected ${STORM - chosen})`)
    console.log(`browser_console: bulk stop of ${chosen} devices by filter took ${Date.now() - s0} ms`)
    await shot('28-devices-bulk-stopped')
  }
  await fillIn('device-search', '')

  setStep('the forwarder: interrupted devices in the register table, the traffic log')
  const fport = await freePort()
  const inverter = (await api('GET', `/api/devices?q=${encodeURIComponent('测试逆变器')}`)).data[0]
  if (inverter.status !== 'running') await api('POST', `/api/devices/${inverter.uuid}/start`)
  const fwd = (await api('POST', '/api/forwarders', { name: '报文转发', protocol: 'modbus_tcp', listen_port: fport, default_slave_addr: 1 })).data
  await api('POST', `/api/forwarders/${fwd.id}/mappings/device-all`, { device_uuid: inverter.uuid })
  expect((await api('POST', `/api/forwarders/${fwd.id}/start`)).code === 0, 'starting the traffic forwarder failed')
  const first = (await api('GET', `/api/forwarders/${fwd.id}/mappings?page=1&page_size=1`)).data.items[0]
  const ref = String(first.target_addr + 1) // mbpoll counts references from 1
  await api('POST', `/api/devices/${inverter.uuid}/interrupt`, { enabled: true })
  await nav('forwarders', '转发管理')
  await page.locator('[data-test="fwd-table"] .el-table__row', { hasText: '报文转发' }).click()
  await page.locator('[data-test="fwd-detail"]', { hasText: '报文转发' }).waitFor()
  await page.locator('[data-test="reg-interrupted-测试逆变器"]').first().waitFor({ timeout: 15000 })
  await shot('29-forwarder-interrupted')
  // The interrupted device answers exception 04 (server device failure).
  const refused = await mbpoll(['-m', 'tcp', '-p', String(fport), '-a', '1', '-r', ref, '-c', '2', '-t', '4', '-1', '127.0.0.1'])
  expect(/server failure/i.test(refused.out), `mbpoll did not get exception 04 from an interrupted device: ${refused.out}`)
  await api('POST', `/api/devices/${inverter.uuid}/interrupt`, { enabled: false })
  if (!(await offers('GET', `/api/forwarders/${fwd.id}/traffic?since=0&limit=1`))) {
    skip('the traffic log', 'GET /api/forwarders/:id/traffic is not offered by this server')
  } else {
    await page.locator('.el-tabs__item', { hasText: '报文记录' }).click()
    await page.locator('[data-test="traffic"]').waitFor()
    const ok = await mbpoll(['-m', 'tcp', '-p', String(fport), '-a', '1', '-r', ref, '-c', '2', '-t', '4', '-1', '127.0.0.1'])
    expect(ok.code === 0, `mbpoll failed to read the forwarder: ${ok.out}`)
    await mbpoll(['-m', 'tcp', '-p', String(fport), '-a', '1', '-r', '60000', '-c', '2', '-t', '4', '-1', '127.0.0.1'])
    await page.locator('[data-test="traffic-table"] .el-tag', { hasText: '正常应答' }).first().waitFor({ timeout: 15000 })
    await page.locator('[data-test="traffic-table"] .el-tag', { hasText: '异常 02' }).first().waitFor({ timeout: 15000 })
    await page.click('[data-test="traffic-pause"]')
    await shot('30-forwarder-traffic')
  }
  await api('POST', `/api/forwarders/${fwd.id}/stop`)
  await api('DELETE', `/api/forwarders/${fwd.id}`)

  setStep('a history curve survives a reload')
  await nav('monitor', '实时监控')
  await fillIn('monitor-search', '测试逆变器')
  await page.click('[data-test="monitor-dev-测试逆变器"]')
  await page.locator('[data-test="trend-chart"] canvas').first().waitFor()
  if (!(await offers('GET', `/api/devices/${inverter.uuid}/history?fields=active_power`))) {
    skip('the history across a reload', 'GET /api/devices/:uuid/history is not offered by this server')
  } else {
    await page.locator('[data-test="trend-source"]', { hasText: '服务器历史' }).waitFor({ timeout: 15000 })
    await sleep(5000)
    await page.reload()
    await page.locator('[data-test="trend-source"]', { hasText: '服务器历史' }).waitFor({ timeout: 15000 })
    // Right after the reload the tab has received a sample or two; the curve
    // drawn is the server's.
    const drawn = await eventually('the curve after the reload', async () => Number(await page.locator('[data-test="trend-chart"]').getAttribute('data-points')) > 5, 5000)
    expect(drawn, 'no curve after the reload')
    await shot('31-monitor-history-reload')
  }
  await page.locator('.el-radio-button', { hasText: '1 小时' }).first().click()
  await shot('32-monitor')
  await api('PUT', '/api/sim-clock', { set_time: false, speed: 1 })
}
