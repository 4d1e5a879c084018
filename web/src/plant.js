// The plant view: the hub's "summary" frames (once a second on the console's
// socket) and the curves built from them over the simulated day. Samples are
// kept here, outside the page, so that coming back to the dashboard keeps the
// day drawn so far; they start again when the simulated clock is set
// (clock_set_at changes) or goes back.
import { reactive } from 'vue'
import { onSummary, parseSimTime } from './live.js'

export const plant = reactive({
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

onSummary(take)
