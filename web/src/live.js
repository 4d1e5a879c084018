// Live state shared by every page: device values pushed over /ws (a full
// snapshot on connect, then merged deltas), the alarms (batched: see
// addAlarm), and the simulated clock.
import { defineComponent, h, reactive } from 'vue'
import { ElNotification } from 'element-plus'
import { api } from './api.js'
import { severityLabel, severityType } from './labels.js'

export const live = reactive({
  connected: false,
  devices: {}, // uuid -> {name, type, scenario, fields: {key: {name, category, value}}, at}
  alarms: [], // the newest alarms, newest first (at most 200)
  alarmSeq: 0, // counts changes of the alarm list; pages watch it to refresh
  tally: { critical: 0, warning: 0, info: 0, unacked: 0 }, // unacknowledged, by severity
  frames: 0,
  summary: null, // the latest "summary" frame: running counts, total powers, alarms
})

// Trend samples per device, kept outside the reactive tree (they change twice a
// second and only the chart reads them): uuid -> [{t: simulated ms, v: {field: value}}].
const history = new Map()
const historyCap = 3600

export const clock = reactive({
  simMs: 0, // simulated time as naive milliseconds (its wall-clock digits read as UTC)
  speed: 1,
  baseWall: 0,
  now: 0, // interpolated simulated ms, refreshed four times a second
  ok: false,
})

export function parseSimTime(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})/.exec(text || '')
  if (!m) return 0
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6])
}

export function formatSimTime(ms, withDate = true) {
  if (!ms) return '--'
  const d = new Date(ms)
  const p = (n) => String(n).padStart(2, '0')
  const t = `${p(d.getUTCHours())}:${p(d.getUTCMinutes())}:${p(d.getUTCSeconds())}`
  return withDate ? `${d.getUTCFullYear()}-${p(d.getUTCMonth() + 1)}-${p(d.getUTCDate())} ${t}` : t
}

export function simNow() {
  if (!clock.baseWall) return 0
  return clock.simMs + (Date.now() - clock.baseWall) * clock.speed
}

export function applyClock(data) {
  if (!data) return
  clock.simMs = parseSimTime(data.sim_time)
  clock.speed = data.speed ?? data.sim_speed ?? 1
  clock.baseWall = Date.now()
  clock.now = clock.simMs
  clock.ok = true
}

export async function refreshClock() {
  try {
    applyClock(await api.get('/api/sim-clock', { silent: true }))
  } catch {
    clock.ok = false
  }
}

async function setClock(body) {
  applyClock(await api.put('/api/sim-clock', body, { toast: '仿真时钟已更新' }))
}

// Applies what the operator changed in a clock form {setTime, time: "HH:MM",
// speed}: the time only when "设置时刻" is on, the speed only when it differs
// from the clock's (0 keeps it). False when the form asks for a time it lacks.
export async function changeClock(form) {
  if (form.setTime && !form.time) return false
  const body = { set_time: !!form.setTime, speed: form.speed === clock.speed ? 0 : form.speed }
  if (form.setTime) {
    const [h, m] = form.time.split(':').map(Number)
    Object.assign(body, { hour: h, minute: m })
  }
  await setClock(body)
  return true
}

export function deviceHistory(uuid) {
  return history.get(uuid) || []
}

function record(uuid, dev) {
  const t = simNow()
  if (!t) return
  let h = history.get(uuid)
  if (!h) history.set(uuid, (h = []))
  // The simulated clock was set back: the old samples no longer line up.
  if (h.length && t < h[h.length - 1].t) h.length = 0
  const v = {}
  for (const [k, f] of Object.entries(dev.fields)) v[k] = f.value
  h.push({ t, v })
  if (h.length > historyCap) h.splice(0, h.length - historyCap)
}

function mergeTick(frame) {
  for (const [uuid, df] of Object.entries(frame.devices || {})) {
    let dev = live.devices[uuid]
    if (!dev) {
      dev = { name: df.name, type: df.type, scenario: df.scenario, fields: {}, at: 0 }
      live.devices[uuid] = dev
    }
    if (df.name) dev.name = df.name
    if (df.type) dev.type = df.type
    dev.scenario = df.scenario
    for (const [k, f] of Object.entries(df.fields || {})) {
      const cur = dev.fields[k]
      if (cur) {
        cur.value = f.value
        cur.name = f.name
        cur.category = f.category
      } else {
        dev.fields[k] = { name: f.name, category: f.category, value: f.value }
      }
    }
    dev.at = Date.now()
    record(uuid, dev)
  }
  live.frames++
}

// Alarm frames are not handled one by one: a storm brings thousands within
// seconds. Each frame is queued in a plain array; every flushMs the queue is
// merged into the reactive list in one step, and a burst (frames less than
// burstGapMs apart) is told to the operator by one summary notification
// that counts up while the burst goes on.
const flushMs = 300
const burstGapMs = 1000
const keptAlarms = 200
const pendingAlarms = []
let flushTimer = null
const severityRank = { info: 0, warning: 1, critical: 2 }

// The burst being told: its count, worst severity and first devices. The
// notification's text is a small component reading this object, so it is
// updated in place instead of opening one pop-up per alarm.
const burst = reactive({ count: 0, worst: 'info', names: [], last: 0, first: null })
let burstNote = null
let burstNoteWorst = ''
let burstCloseTimer = null
const burstShownMs = 6000 // the pop-up stays this long after the burst's last alarm

const BurstText = defineComponent({
  render() {
    const more = burst.count > burst.names.length ? ` 等 ${burst.count} 条` : ''
    const lead = burst.count === 1 && burst.first
      ? `${burst.first.device_name || burst.first.device_id}：${burst.first.message}`
      : `${burst.names.join('、')}${more}`
    return h('div', { 'data-test': 'alarm-burst' }, [
      h('div', { style: 'font-weight: 600' }, `${burst.count} 条新告警（最高：${severityLabel(burst.worst)}）`),
      h('div', { style: 'font-size: 12px; margin-top: 2px' }, lead),
    ])
  },
})

function tellBurst(list) {
  const now = Date.now()
  if (now - burst.last > burstGapMs || !burstNote) {
    burst.count = 0
    burst.worst = 'info'
    burst.names = []
    burst.first = null
    burstNoteWorst = ''
  }
  burst.last = now
  burst.count += list.length
  clearTimeout(burstCloseTimer)
  burstCloseTimer = setTimeout(() => burstNote && burstNote.close(), burstShownMs)
  if (!burst.first) burst.first = list[0]
  for (const a of list) {
    if ((severityRank[a.severity] ?? 0) > (severityRank[burst.worst] ?? 0)) burst.worst = a.severity
    const name = a.device_name || a.device_id
    if (burst.names.length < 3 && !burst.names.includes(name)) burst.names.push(name)
  }
  // The pop-up's colour follows the worst severity: a worse one replaces it.
  if (burstNote && burstNoteWorst === burst.worst) return
  if (burstNote) burstNote.close()
  burstNoteWorst = burst.worst
  const note = ElNotification({
    title: '告警',
    message: h(BurstText),
    type: severityType(burst.worst),
    duration: 0,
    position: 'bottom-right',
    customClass: 'alarm-burst-note',
    onClose: () => {
      if (burstNote === note) burstNote = null
    },
  })
  burstNote = note
}

function flushAlarms() {
  flushTimer = null
  if (!pendingAlarms.length) return
  const batch = pendingAlarms.splice(0)
  const known = new Set(live.alarms.map((x) => x.id))
  const fresh = []
  for (const a of batch) {
    if (known.has(a.id)) continue
    known.add(a.id)
    fresh.push(a)
  }
  if (!fresh.length) return
  fresh.sort((x, y) => y.id - x.id)
  live.alarms = fresh.concat(live.alarms).slice(0, keptAlarms)
  live.alarmSeq++
  const told = fresh.filter((a) => a.class !== 'event')
  if (told.length) tellBurst(told)
}

// Queues an alarm pushed over the socket; shown within flushMs.
export function addAlarm(a) {
  pendingAlarms.push(a)
  if (!flushTimer) flushTimer = setTimeout(flushAlarms, flushMs)
}

// The bell's counts: unacknowledged alarms by severity.
export function applyTally(t) {
  if (!t) return
  for (const k of ['critical', 'warning', 'info', 'unacked']) live.tally[k] = t[k] ?? 0
}

export async function loadTally() {
  try {
    applyTally(await api.get('/api/alarms/tally', { silent: true }))
  } catch {
    // the next summary frame brings them
  }
}

// The newest alarms, merged into the list without telling them again.
export async function loadAlarms() {
  try {
    const list = await api.get(`/api/alarms?limit=${keptAlarms}`, { silent: true })
    const byId = new Map(live.alarms.map((a) => [a.id, a]))
    for (const a of list || []) byId.set(a.id, a)
    live.alarms = [...byId.values()].sort((x, y) => y.id - x.id).slice(0, keptAlarms)
    live.alarmSeq++
  } catch {
    // shown as disconnected by the header; the list fills on the next load
  }
  loadTally()
}

// What the pages show: owner -> list of device UUIDs or 'all'. The socket
// receives tick frames only for the union, so a console showing one page of
// a large fleet is not sent the whole fleet.
const watched = new Map()

function subscription() {
  const ids = new Set()
  for (const v of watched.values()) {
    if (v === 'all') return 'all'
    for (const id of v) ids.add(id)
  }
  return [...ids]
}

// Listeners of the hub's "summary" frames (once a second while connected).
const summaryListeners = new Set()
export function onSummary(fn) {
  summaryListeners.add(fn)
  return () => summaryListeners.delete(fn)
}

let sentSubscription = ''

function sendSubscription() {
  if (!ws || ws.readyState !== WebSocket.OPEN) return
  const text = JSON.stringify({ type: 'subscribe', devices: subscription() })
  if (text === sentSubscription) return
  sentSubscription = text
  ws.send(text)
}

// A page declares the devices it shows (a list of UUIDs or 'all'); the
// previous declaration of the same owner is replaced.
export function watchDevices(owner, ids) {
  watched.set(owner, ids === 'all' ? 'all' : [...ids])
  sendSubscription()
}

export function unwatchDevices(owner) {
  if (watched.delete(owner)) sendSubscription()
}

let ws = null
let retry = 0
let retryTimer = null

function connect() {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:'
  // Subscribed to nothing until the pages say what they show.
  ws = new WebSocket(`${proto}//${location.host}/ws?subscribe=1`)
  ws.onopen = () => {
    live.connected = true
    retry = 0
    sentSubscription = ''
    sendSubscription()
    loadAlarms()
  }
  ws.onmessage = (ev) => {
    let msg
    try {
      msg = JSON.parse(ev.data)
    } catch {
      return
    }
    if (msg.type === 'tick') mergeTick(msg)
    else if (msg.type === 'summary') {
      live.summary = msg
      applyTally(msg.alarm_tally)
      for (const fn of summaryListeners) fn(msg)
    }
    else if (msg.type === 'alarm' && msg.alarm) addAlarm(msg.alarm)
  }
  ws.onclose = () => {
    live.connected = false
    ws = null
    // Back off 1, 2, 4 ... 30 s between attempts.
    const delay = Math.min(30000, 1000 * 2 ** Math.min(retry, 5))
    retry++
    retryTimer = setTimeout(connect, delay)
  }
  ws.onerror = () => {
    // onclose follows and schedules the next attempt
  }
}

let started = false
export function startLive() {
  if (started) return
  started = true
  connect()
  refreshClock()
  setInterval(refreshClock, 5000)
  setInterval(() => {
    clock.now = simNow()
  }, 250)
}

export function stopLive() {
  clearTimeout(retryTimer)
  if (ws) ws.close()
}
