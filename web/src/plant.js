// The plant view's feed: a WebSocket of its own at /ws?subscribe=1 that takes
// no device values, only the hub's "summary" frame once a second, and the
// curves built from it over the simulated day. Samples are kept here, outside
// the page, so that coming back to the dashboard keeps the day drawn so far;
// they start again when the simulated clock is set (clock_set_at changes) or
// goes back.
import { reactive } from 'vue'
import { parseSimTime } from './live.js'

export const plant = reactive({
  connected: false,
  summary: null, // the latest summary frame
  setAt: '', // clock_set_at of the samples
  inverter: [], // [[simulated ms, kW], ...]
  meter: [],
})

const cap = 5000

function take(s) {
  plant.summary = s
  const t = parseSimTime(s.sim_time)
  if (!t) return
  const last = plant.inverter.length ? plant.inverter[plant.inverter.length - 1][0] : 0
  if (s.clock_set_at !== plant.setAt || t < last) {
    plant.setAt = s.clock_set_at
    plant.inverter = []
    plant.meter = []
  }
  // New arrays, so that the chart sees a change.
  plant.inverter = [...plant.inverter, [t, (s.inverter_power || 0) / 1000]].slice(-cap)
  plant.meter = [...plant.meter, [t, s.meter_power || 0]].slice(-cap)
}

let ws = null
let users = 0
let retryTimer = null

function connect() {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:'
  ws = new WebSocket(`${proto}//${location.host}/ws?subscribe=1`)
  ws.onopen = () => {
    plant.connected = true
  }
  ws.onmessage = (ev) => {
    let msg
    try {
      msg = JSON.parse(ev.data)
    } catch {
      return
    }
    if (msg.type === 'summary') take(msg)
  }
  ws.onclose = () => {
    plant.connected = false
    ws = null
    if (users > 0) retryTimer = setTimeout(connect, 2000)
  }
}

// The dashboard opens the feed while it is shown and closes it when it goes.
export function openPlantFeed() {
  if (users++ === 0 && !ws) connect()
}

export function closePlantFeed() {
  if (--users > 0) return
  users = 0
  clearTimeout(retryTimer)
  if (ws) ws.close()
}
