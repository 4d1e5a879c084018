// An operator's day in the web console, in headless Chromium against the real
// telvaro binary: stations, devices, live values, a forwarder with its register
// map and a set-point write, a communication interruption and its alarm, a
// recorded and replayed script, and a bundle exported and imported again.
// Usage: node day.mjs <telvaro binary> <screenshot dir>
// Exit 0 on success, 1 on failure, 77 when web/dist or Chromium is missing.
import { spawn } from 'node:child_process'
import { createRequire } from 'node:module'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { bulkCreateAndPage } from './devices.mjs'
import { gatewayForwarderSteps } from './forwarders.mjs'
import { consoleAtScale } from './console.mjs'
import { combinerBox } from './kinds.mjs'
import { storagePairs } from './storage.mjs'
import { plantView } from './plant.mjs'
import { pointTableSheets } from './sheets.mjs'
import { weatherReplay } from './weather.mjs'

const SKIP = 77
const CHROMIUM = process.env.TELVARO_CHROMIUM || '/usr/bin/chromium'
const here = path.dirname(fileURLToPath(import.meta.url))
const srcDir = process.env.TELVARO_SOURCE_DIR || path.resolve(here, '..', '..')
const [binaryArg, shotDir = path.join(os.tmpdir(), 'telvaro-screenshots')] = process.argv.slice(2)
const binary = binaryArg && path.resolve(binaryArg)

if (!binaryArg) {
  console.error('usage: node day.mjs <telvaro binary> <screenshot dir>')
  process.exit(2)
}
if (!fs.existsSync(path.join(srcDir, 'web', 'dist', 'index.html'))) {
  console.log('browser_day: web/dist was not built (cd web && npm ci && npm run build); skipped')
  process.exit(SKIP)
}
if (!fs.existsSync(CHROMIUM)) {
  console.log(`browser_day: ${CHROMIUM} not found (apt-get install chromium); skipped`)
  process.exit(SKIP)
}
const requireWeb = createRequire(path.join(srcDir, 'web', 'package.json'))
const { chromium } = requireWeb('playwright-core')

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

// Reads holding registers with Modbus TCP function 3; resolves to the words,
// or rejects with the exception code.
function readHolding(port, unit, addr, qty) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1')
    const req = Buffer.alloc(12)
    req.writeUInt16BE(7, 0)
    req.writeUInt16BE(0, 2)
    req.writeUInt16BE(6, 4)
    req.writeUInt8(unit, 6)
    req.writeUInt8(3, 7)
    req.writeUInt16BE(addr, 8)
    req.writeUInt16BE(qty, 10)
    let buf = Buffer.alloc(0)
    const timer = setTimeout(() => {
      sock.destroy()
      reject(new Error('modbus: no answer'))
    }, 3000)
    sock.on('connect', () => sock.write(req))
    sock.on('error', (e) => {
      clearTimeout(timer)
      reject(e)
    })
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d])
      if (buf.length < 9) return
      const len = buf.readUInt16BE(4)
      if (buf.length < 6 + len) return
      clearTimeout(timer)
      sock.end()
      const fc = buf.readUInt8(7)
      if (fc & 0x80) return reject(new Error(`modbus exception ${buf.readUInt8(8)}`))
      const n = buf.readUInt8(8) / 2
      resolve(Array.from({ length: n }, (_, i) => buf.readUInt16BE(9 + 2 * i)))
    })
  })
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'telvaro-browser-'))
fs.mkdirSync(shotDir, { recursive: true })
const port = await freePort()
const modbusPort = 20000 + Math.floor(Math.random() * 20000)
const base = `http://127.0.0.1:${port}`
fs.writeFileSync(
  path.join(tmp, 'config.yaml'),
  [
    'server:',
    `  port: ${port}`,
    'database:',
    `  path: ${path.join(tmp, 'sim.db')}`,
    'simulator:',
    '  tick_seconds: 1',
    'log:',
    '  level: info',
    `  file: ${path.join(tmp, 'logs', 'app.log')}`,
    '',
  ].join('\n'),
)

let serverOut = ''
let server
let serverExited = false
function startServer() {
  serverExited = false
  server = spawn(binary, ['-c', path.join(tmp, 'config.yaml')], { cwd: tmp, stdio: ['ignore', 'pipe', 'pipe'] })
  server.stdout.on('data', (d) => (serverOut += d))
  server.stderr.on('data', (d) => (serverOut += d))
  server.on('exit', () => (serverExited = true))
  server.on('error', (e) => {
    serverOut += `spawn failed: ${e.message}\n`
    serverExited = true
  })
}
// SIGTERM, then SIGKILL when the ordered stop takes longer than 12 s.
async function stopServer() {
  if (!server || serverExited) return
  const exited = new Promise((r) => server.once('exit', r))
  server.kill('SIGTERM')
  await Promise.race([exited, sleep(12000)])
  if (!serverExited) {
    server.kill('SIGKILL')
    await exited
  }
}
startServer()

async function api(method, url, body) {
  const res = await fetch(base + url, {
    method,
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  })
  return res.json()
}

async function eventually(what, fn, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs
  let last
  while (Date.now() < end) {
    try {
      const v = await fn()
      if (v) return v
    } catch (e) {
      last = e
    }
    await sleep(250)
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`)
}

const consoleErrors = []
const consoleWarnings = [] // reported, not failed on
// While the service is down on purpose, failed requests are expected noise.
let serverDown = false
let browser
let page
let step = 'start'

async function shot(name) {
  await sleep(400) // let transitions settle
  await page.screenshot({ path: path.join(shotDir, `${name}.png`) })
}

async function nav(name, title) {
  await page.click(`[data-test="nav-${name}"]`)
  await page.waitForURL((u) => u.pathname === `/${name}`)
  await page.locator('.page-title', { hasText: title }).waitFor()
}

// Opens an Element Plus select and picks the visible option containing `text`.
async function choose(selectTest, text) {
  await page.locator(`[data-test="${selectTest}"]`).click()
  const opt = page.locator('.el-select-dropdown:visible .el-select-dropdown__item', { hasText: text }).first()
  await opt.waitFor()
  await opt.click()
}

// Types into an input by its data-test mark, which sits on the <input> itself or
// on a wrapper around it, depending on the component.
async function fillIn(test, value) {
  await page.locator(`[data-test="${test}"]`).locator('xpath=descendant-or-self::input').first().fill(value)
}

async function toast(text) {
  await page.locator('.el-message', { hasText: text }).first().waitFor()
}

// Sets the simulated clock to 12:00 from the header.
async function setNoon() {
  await page.click('[data-test="clock-set"]')
  await page.locator('[data-test="clock-time"]').click()
  await page.locator('.el-select-dropdown:visible .el-select-dropdown__item', { hasText: '12:00' }).first().click()
  await page.click('[data-test="clock-apply"]')
  await toast('仿真时钟已更新')
  await page.locator('[data-test="sim-clock"]', { hasText: ' 12:0' }).waitFor()
}

async function valueOf(field) {
  const t = await page.locator(`[data-test="val-${field}"]`).textContent({ timeout: 10000 })
  return Number(t)
}

async function main() {
  step = 'server health'
  await eventually(
    '/api/health',
    async () => {
      if (serverExited) throw new Error('telvaro exited at start-up')
      return (await api('GET', '/api/health')).code === 0
    },
    20000,
  )

  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
    ],
  })
  const context = await browser.newContext({ viewport: { width: 1366, height: 768 }, locale: 'zh-CN', acceptDownloads: true })
  page = await context.newPage()
  page.on('console', (m) => {
    if (m.type() === 'error' && !serverDown) consoleErrors.push(`${step}: ${m.text()}`)
    else if (m.type() === 'error' || m.type() === 'warning') consoleWarnings.push(`${step}: ${m.text()}`)
  })
  page.on('pageerror', (e) => consoleErrors.push(`${step}: ${e.message}`))

  step = 'open the console'
  await page.goto(base + '/')
  await page.waitForURL('**/dashboard')
  await page.locator('.page-title', { hasText: '总览' }).waitFor()
  await page.locator('[data-test="ws-state"]', { hasText: '在线' }).waitFor()
  await shot('01-dashboard-empty')

  step = 'set the simulated clock to noon'
  await setNoon()

  step = 'create a station'
  await nav('stations', '站点与环境')
  await page.click('[data-test="station-new"]')
  await fillIn('station-name', '测试园区')
  await page.click('[data-test="station-save"]')
  await toast('站点已创建')
  await page.locator('[data-test="station-table"]', { hasText: '测试园区' }).waitFor()
  await shot('02-stations')

  step = 'a measured weather day replayed by a station'
  await weatherReplay({ page, api, nav, choose, fillIn, toast, shot, eventually, sourceDir: srcDir })

  step = 'a refused form shows the server message'
  await nav('devices', '设备管理')
  await page.click('[data-test="device-new"]')
  await page.locator('[data-test="device-name"]').waitFor()
  await page.click('[data-test="device-save"]')
  await toast('名称/型号不能为空')
  await page.keyboard.press('Escape')
  await page.locator('[data-test="device-name"]').waitFor({ state: 'hidden' })

  step = 'create a meter and an inverter'
  for (const [name, model, scenario] of [
    ['测试电表', 'adw300', '正常负载'],
    ['测试逆变器', 'sg110hx', '晴天满发'],
  ]) {
    await page.click('[data-test="device-new"]')
    await page.locator('[data-test="device-name"]').waitFor()
    await fillIn('device-name', name)
    await choose('device-model', model)
    await choose('device-station', '测试园区')
    await choose('device-scenario', scenario)
    await page.click('[data-test="device-save"]')
    await toast('设备已创建')
    await page.locator('[data-test="device-table"]', { hasText: name }).waitFor()
  }

  step = 'a station with devices says why it cannot be deleted, and is kept'
  await nav('stations', '站点与环境')
  await page.click('[data-test="station-del-测试园区"]')
  await page.locator('.el-message-box', { hasText: '下还有 2 台设备，请先删除或移出设备' }).waitFor()
  if (await page.locator('.el-message-box__btns button', { hasText: '删除' }).count()) throw new Error('the station with devices was offered for deletion')
  await page.locator('.el-message-box__btns button', { hasText: '知道了' }).click()
  await page.locator('[data-test="station-table"]', { hasText: '测试园区' }).waitFor()
  await nav('devices', '设备管理')

  step = 'start both devices'
  for (const name of ['测试电表', '测试逆变器']) {
    await page.click(`[data-test="start-${name}"]`)
    await page.locator(`[data-test="status-${name}"]`, { hasText: '运行中' }).waitFor()
  }
  // Greyed-out buttons say why.
  const why = await page.locator('[data-test="why-edit-测试逆变器"]').getAttribute('title')
  if (!why.includes('请先停止')) throw new Error(`the disabled edit button of a running device says "${why}"`)
  await page.locator('[data-test="device-running"]', { hasText: '全部设备中运行 2 台' }).waitFor()
  await shot('03-devices')

  step = 'see values move on the monitor'
  await nav('monitor', '实时监控')
  await page.click('[data-test="monitor-dev-测试逆变器"]')
  await page.locator('[data-test="val-active_power"]').waitFor()
  // Its power control as it reads back: nothing written yet.
  await page.locator('[data-test="ctl-active_set"]', { hasText: '不限' }).waitFor()
  await page.locator('[data-test="ctl-q_mode"]', { hasText: '按工况功率因数' }).waitFor()
  const p1 = await eventually('inverter active power', async () => {
    const v = await valueOf('active_power')
    return v > 1000 ? v : 0
  })
  const p2 = await eventually('inverter active power to change', async () => {
    const v = await valueOf('active_power')
    return v !== p1 ? v : 0
  })
  await page.click('[data-test="monitor-dev-测试电表"]')
  const m1 = await eventually('meter current', async () => {
    const v = await valueOf('ia')
    return v > 0 ? v : 0
  })
  await eventually('meter current to change', async () => (await valueOf('ia')) !== m1)
  await page.click('[data-test="monitor-dev-测试逆变器"]')
  await page.locator('[data-test="trend-chart"] canvas').first().waitFor()
  await sleep(2500) // let the trend draw a few samples
  await shot('04-monitor')
  console.log(`browser_day: inverter active power ${p1} -> ${p2} W, meter current ${m1} A`)

  step = 'create a forwarder and bind the inverter'
  await nav('forwarders', '转发管理')
  await page.click('[data-test="fwd-new"]')
  await fillIn('fwd-name', '测试转发')
  await fillIn('fwd-port', String(modbusPort))
  await page.click('[data-test="fwd-save"]')
  await toast('转发器已创建')
  await page.locator('[data-test="fwd-detail"]', { hasText: '测试转发' }).waitFor()
  await choose('bind-device', '测试逆变器')
  await page.click('[data-test="bind-all"]')
  await toast('一键绑定完成')
  await page.locator('[data-test="reg-table"]', { hasText: '总有功功率' }).waitFor()

  step = 'start the forwarder and read its registers'
  await page.click('[data-test="fwd-start-测试转发"]')
  await page.locator('[data-test="fwd-status-测试转发"]', { hasText: '运行中' }).waitFor()
  // The register words the table shows for a constant point are the words the
  // slave serves; a moving point at least answers with its two registers.
  const addrOf = async (field) => Number((await page.locator(`[data-test="addr-${field}"]`).textContent()).trim().split('–')[0])
  const ratedAddr = await addrOf('rated_power')
  const shown = (await page.locator('[data-test="regs-rated_power"]').textContent()).trim()
  const served = (await readHolding(modbusPort, 1, ratedAddr, 1)).map((w) => '0x' + w.toString(16).toUpperCase().padStart(4, '0')).join(' ')
  if (shown !== served) throw new Error(`register table shows ${shown} at ${ratedAddr}, the slave serves ${served}`)
  const powerAddr = await addrOf('active_power')
  const regs = await readHolding(modbusPort, 1, powerAddr, 2)
  if (regs.length !== 2) throw new Error(`expected 2 registers at ${powerAddr}, got ${regs}`)
  await shot('05-forwarder-registers')

  step = 'write an active-power set-point from the debug panel'
  const invUUID = (await api('GET', '/api/devices')).data.find((d) => d.name === '测试逆变器').uuid
  const invPower = async () => (await api('GET', '/api/monitor/device-values')).data[invUUID].active_power.value
  // At noon in the sun the inverter ramps well above the set-point written below.
  const powerBefore = await eventually('inverter power above 15 kW', async () => {
    const v = await invPower()
    return v > 15000 ? v : 0
  }, 30000)
  await page.locator('.el-tabs__item', { hasText: '调试控制' }).click()
  await choose('ctl-point', '（active_set）') // not active_set_pct nor reactive_set
  await fillIn('ctl-value', '10000')
  await page.click('[data-test="ctl-send"]')
  await toast('已下发')
  await page.locator('[data-test="ctl-log-0"]', { hasText: 'active_set ← 10000' }).waitFor()
  await page.locator('[data-test="ctl-readback"]', { hasText: '10000' }).waitFor({ timeout: 15000 })
  await eventually(
    `inverter power to fall from ${Math.round(powerBefore)} W towards the 10 kW set-point`,
    // The output closes a tenth of the gap per tick; without the set-point it
    // would keep rising in the noon sun.
    async () => (await invPower()) < (powerBefore + 10000) / 2,
    30000,
  )
  await shot('06-forwarder-debug')
  await gatewayForwarderSteps({ page, api, shot, nav, choose, fillIn, toast, eventually, freePort, setStep: (s) => (step = s) })
  await pointTableSheets({ page, api, shot, nav, choose, fillIn, toast, setStep: (s) => (step = s) })

  step = 'interrupt the inverter and see the alarm'
  await nav('devices', '设备管理')
  await page.click('[data-test="interrupt-测试逆变器"]')
  await page.locator('.el-notification', { hasText: '测试逆变器' }).first().waitFor()
  await page.locator('[data-test="device-table"]', { hasText: '通讯中断' }).waitFor()
  await page.locator('[data-test="alarm-bell"] .el-badge__content').waitFor()
  await nav('dashboard', '总览')
  await page.locator('[data-test="alarm-table"]', { hasText: '测试逆变器' }).waitFor()
  await shot('07-dashboard-alarm')

  step = 'record a script'
  await nav('scripts', '工况剧本')
  await page.click('[data-test="rec-start"]')
  await page.locator('[data-test="rec-state"]', { hasText: '录制中' }).waitFor()
  await nav('devices', '设备管理')
  await page.click('[data-test="interrupt-测试逆变器"]') // recover
  await page.locator('[data-test="device-table"]', { hasText: '通讯中断' }).waitFor({ state: 'detached' })
  await page.click('[data-test="stop-测试电表"]')
  await page.locator('[data-test="status-测试电表"]', { hasText: '已停止' }).waitFor()
  await nav('scripts', '工况剧本')
  await page.click('[data-test="rec-stop"]')
  await page.locator('[data-test="record-card"]', { hasText: '录得 2 步' }).waitFor()
  // The steps name their devices, not their UUIDs.
  await page.locator('[data-test="step-target-测试逆变器"]').waitFor()
  await page.locator('[data-test="step-target-测试电表"]').waitFor()
  await fillIn('script-name', '测试剧本')
  await page.click('[data-test="script-save"]')
  await toast('剧本已保存')
  await page.locator('[data-test="script-table"]', { hasText: '测试剧本' }).waitFor()

  step = 'play the script'
  const meterUUID = (await api('GET', '/api/devices')).data.find((d) => d.name === '测试电表').uuid
  if ((await api('POST', `/api/devices/${meterUUID}/start`)).code !== 0) throw new Error('restarting the meter failed')
  await page.click('[data-test="play-测试剧本"]')
  await toast('播放开始')
  await eventually(
    'the script to stop the meter',
    async () => (await api('GET', `/api/devices/${meterUUID}`)).data.status === 'stopped',
    30000,
  )
  await page.locator('[data-test="play-card"]', { hasText: '步骤 2 / 2' }).waitFor({ timeout: 30000 })
  await page.locator('[data-test="play-state"]', { hasText: '空闲' }).waitFor({ timeout: 30000 })
  await shot('08-scripts')

  step = 'export the bundle'
  await nav('config-io', '配置导入/导出')
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-test="export"]')])
  const bundlePath = path.join(tmp, 'bundle.json')
  await download.saveAs(bundlePath)
  const bundle = JSON.parse(fs.readFileSync(bundlePath, 'utf8'))
  if (bundle.version !== 1 || bundle.devices.length !== 2 || bundle.forwarders.length !== 1) {
    throw new Error(`unexpected bundle: version ${bundle.version}, ${bundle.devices?.length} devices, ${bundle.forwarders?.length} forwarders`)
  }

  step = 'import the bundle again'
  await page.setInputFiles('[data-test="import-file"]', bundlePath)
  await page.click('[data-test="import-run"]')
  await page.locator('.el-message-box__btns button', { hasText: '导入' }).click()
  await page.locator('[data-test="import-result"]', { hasText: '导入成功' }).waitFor()
  await page.locator('[data-test="import-result"]', { hasText: '设备 2' }).waitFor()
  const after = (await api('GET', '/api/devices')).data
  if (after.length !== 2 || after.some((d) => d.status !== 'stopped')) throw new Error('import did not leave the two devices stopped')
  await shot('09-config-io')

  step = 'restart the service as the import asks; the open console reconnects'
  serverDown = true
  await stopServer()
  await page.locator('[data-test="ws-state"]', { hasText: '离线' }).waitFor()
  startServer()
  await eventually('/api/health after the restart', async () => {
    if (serverExited) throw new Error('telvaro exited at the restart')
    return (await api('GET', '/api/health')).code === 0
  }, 20000)
  await page.locator('[data-test="ws-state"]', { hasText: '在线' }).waitFor({ timeout: 45000 })
  serverDown = false
  // The clock starts again at the host's time; the imported devices are stopped.
  await setNoon()
  await nav('devices', '设备管理')
  await page.click('[data-test="start-测试逆变器"]')
  await page.locator('[data-test="status-测试逆变器"]', { hasText: '运行中' }).waitFor()
  await nav('monitor', '实时监控')
  await page.click('[data-test="monitor-dev-测试逆变器"]')
  const q1 = await eventually('inverter active power after the restart', async () => {
    const v = await valueOf('active_power')
    return v > 1000 ? v : 0
  })
  await eventually('inverter active power to change after the restart', async () => (await valueOf('active_power')) !== q1)
  console.log(`browser_day: console reconnected after the restart; inverter active power ${q1} W`)

  step = 'visit every page'
  const pages = [
    ['dashboard', '总览'], ['stations', '站点与环境'], ['devices', '设备管理'], ['forwarders', '转发管理'],
    ['monitor', '实时监控'], ['vendors', '厂家型号库'], ['scenarios', '工况模板库'], ['schedules', '运行计划库'],
    ['change-rules', '变化阈值库'], ['scripts', '工况剧本'], ['config-io', '配置导入/导出'],
  ]
  for (const [name, title] of pages) {
    await nav(name, title)
    await sleep(700)
    await shot(`page-${name}`)
  }
  await nav('vendors', '厂家型号库')
  await page.locator('.el-tabs__item', { hasText: 'YAML 编辑' }).click()
  await eventually('the model YAML in the editor', async () =>
    (await page.locator('[data-test="yaml-editor"]').locator('xpath=descendant-or-self::textarea').inputValue()).includes('model_id:'))
  await shot('page-vendors-yaml')
  const yamlBox = page.locator('[data-test="yaml-editor"]').locator('xpath=descendant-or-self::textarea')
  await yamlBox.fill((await yamlBox.inputValue()).replace('name: 设备类型编码', 'name: 设备类型编码（改）'))
  await page.click('[data-test="yaml-save"]')
  await toast('保存成功，已热加载')
  await page.locator('[data-test="model-table"]', { hasText: '自定义' }).waitFor()
  await page.locator('.el-tabs__item', { hasText: '点表' }).click()
  await page.locator('.el-table', { hasText: '设备类型编码（改）' }).first().waitFor()
  // The editors of the three libraries, opened empty.
  for (const [name, title] of [['scenarios', '工况模板库'], ['schedules', '运行计划库'], ['change-rules', '变化阈值库']]) {
    await nav(name, title)
    await page.locator('.toolbar button').first().click()
    await page.locator('.el-dialog:visible').waitFor()
    await shot(`dialog-${name}`)
    await page.keyboard.press('Escape')
    await page.locator('.el-dialog:visible').waitFor({ state: 'hidden' })
  }
  await plantView({ page, api, nav, shot, eventually, sleep, setStep: (s) => (step = s) })

  step = 'bulk creation and the paged device list'
  await bulkCreateAndPage({ page, api, nav, choose, fillIn, toast, shot, eventually })

  await combinerBox({ page, api, nav, choose, fillIn, toast, shot, eventually, valueOf, setStep: (s) => (step = s) })
  await storagePairs({ page, api, nav, choose, fillIn, toast, shot, eventually, setStep: (s) => (step = s) })

  await consoleAtScale({ page, api, base, nav, shot, eventually, sleep, choose, fillIn, toast, freePort, setStep: (s) => (step = s) })
}

let failed = false
try {
  await main()
  if (consoleErrors.length) throw new Error(`console errors:\n  ${consoleErrors.join('\n  ')}`)
} catch (e) {
  failed = true
  console.error(`browser_day FAILED at step "${step}": ${e.message}`)
  if (page) await page.screenshot({ path: path.join(shotDir, 'failure.png') }).catch(() => {})
  console.error(`--- telvaro output (tail) ---\n${serverOut.slice(-3000)}`)
  const log = path.join(tmp, 'logs', 'app.log')
  if (fs.existsSync(log)) console.error(`--- app.log (tail) ---\n${fs.readFileSync(log, 'utf8').slice(-3000)}`)
} finally {
  if (browser) await browser.close().catch(() => {})
  await stopServer()
  fs.rmSync(tmp, { recursive: true, force: true })
}
if (consoleWarnings.length) console.log(`browser_day: ${consoleWarnings.length} console warnings:\n  ${consoleWarnings.slice(0, 10).join('\n  ')}`)
if (!failed) console.log(`browser_day: passed; screenshots in ${shotDir}`)
process.exit(failed ? 1 : 0)
