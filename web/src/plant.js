// The plant view: the hub's "summary" frames (once a second on the console's
// socket) and the curves built from them over the simulated day, one per
// power figure of the device kinds (GET /api/device-kinds: figures with
// quantity "power"), in kW. The curves start from the server's plant history
// (seed) when it keeps one, so a reload or a second tab draws the whole
// range; the frames then extend them. Samples are kept here, outside the
// page, so that coming back to the dashboard keeps the day drawn so far;
// they start again when the simulated clock is set (clock_set_at changes)
// or goes back.
import { reactive } from 'vue'
import { onSummary, parseSimTime } from './live.js'
import { fetchPlantHistory } from './history.js'
import { catalog } from './catalog.js'

export const plant = reactive({
  summary: null, // the latest summary frame
  setAt: '', // clock_set_at of the samples
  samples: 0, // samples on the curves
  last: 0, // simulated ms of the latest sample
  curves: {}, // figure key -> [[simulated ms, kW], ...]
  seeded: false, // the curves began from the server's history
})

const cap = 5000

// A figure's value in kW (power figures come in W or kW).
export function toKW(value, unit) {
  if (typeof value !== 'number') return null
  return unit === 'W' ? value / 1000 : value
}

// Every figure of `quantity` ("power", "energy" or "average") of every kind, each key
// once (as its first kind declares it): [{ key, label, unit, kind, kindLabel }].
export function figures(quantity) {
  const out = []
  for (const k of catalog.kinds)
    for (const f of k.figures || [])
      if (f.quantity === quantity && !out.some((o) => o.key === f.key)) out.push({ ...f, kind: k.name, kindLabel: k.label })
  return out
}

function take(s) {
  plant.summary = s
  const t = parseSimTime(s.sim_time)
  if (!t) return
  // A seeded curve has no clock_set_at yet: the first frame adopts its own.
  if ((plant.setAt && s.clock_set_at !== plant.setAt) || t < plant.last) {
    plant.setAt = s.clock_set_at
    plant.curves = {}
    plant.samples = 0
  }
  // New arrays, so that the chart sees a change.
  const next = {}
  for (const f of figures('power')) next[f.key] = [...(plant.curves[f.key] || []), [t, toKW(s[f.key], f.unit) ?? 0]].slice(-cap)
  plant.curves = next
  plant.samples = Math.min(plant.samples + 1, cap)
  plant.last = t
}

// Replaces the curves with the server's history of [fromMs, toMs]; false
// when the server keeps none (the curves are left as they are).
export async function seedPlant(fromMs, toMs) {
  const got = await fetchPlantHistory(fromMs, toMs)
  if (!got) return false
  const next = {}
  let n = 0
  let last = 0
  for (const f of figures('power')) {
    const pts = (got[f.key] || []).map(([t, v]) => [t, toKW(v, f.unit) ?? 0]).slice(-cap)
    next[f.key] = pts
    n = Math.max(n, pts.length)
    if (pts.length) last = Math.max(last, pts[pts.length - 1][0])
  }
  // Frames that came while the request was out are kept after the seed.
  for (const [k, pts] of Object.entries(plant.curves)) next[k] = (next[k] || []).concat(pts.filter((p) => p[0] > last)).slice(-cap)
  plant.curves = next
  plant.samples = Math.max(n, ...Object.values(next).map((c) => c.length))
  plant.last = Math.max(plant.last, last)
  plant.seeded = true
  return true
}

onSummary(take)
