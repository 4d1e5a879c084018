// The server's time series (GET /api/devices/:uuid/history and
// GET /api/monitor/plant-history), turned into chart series on the console's
// simulated-time axis (naive milliseconds whose UTC digits are the simulated
// wall-clock digits, as live.js keeps them). Both calls are quiet: a server
// that does not keep history answers an error and the pages fall back to
// what the tab received itself.
import { api, qs } from './api.js'
import { parseSimTime } from './live.js'

// A simulated time given as text (RFC 3339 or "YYYY-MM-DD HH:MM:SS") or as
// epoch seconds/milliseconds, as naive ms.
export function toSimMs(t) {
  if (typeof t === 'string') return parseSimTime(t)
  if (typeof t !== 'number' || !isFinite(t)) return 0
  const d = new Date(t < 1e12 ? t * 1000 : t)
  return Date.UTC(d.getFullYear(), d.getMonth(), d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds())
}

// Naive ms as RFC 3339 with this browser's offset for that moment (the
// console and the simulator share a machine or a time zone).
export function simMsToRFC3339(ms) {
  const u = new Date(ms)
  const local = new Date(u.getUTCFullYear(), u.getUTCMonth(), u.getUTCDate(), u.getUTCHours(), u.getUTCMinutes(), u.getUTCSeconds())
  const off = -local.getTimezoneOffset()
  const p = (n) => String(Math.floor(Math.abs(n))).padStart(2, '0')
  const date = `${u.getUTCFullYear()}-${p(u.getUTCMonth() + 1)}-${p(u.getUTCDate())}T${p(u.getUTCHours())}:${p(u.getUTCMinutes())}:${p(u.getUTCSeconds())}`
  return `${date}${off >= 0 ? '+' : '-'}${p(off / 60)}:${p(off % 60)}`
}

// A step (seconds) giving about `points` points over [from, to].
export function stepFor(fromMs, toMs, points = 600) {
  return Math.max(1, Math.round((toMs - fromMs) / 1000 / points))
}

// One device's fields over [fromMs, toMs]: { series: {field: [[ms, v], ...]},
// events: [{t: ms, kind, text}] }, or null when the server has none to give.
export async function fetchDeviceHistory(uuid, fields, fromMs, toMs, step) {
  try {
    const r = await api.get(
      `/api/devices/${encodeURIComponent(uuid)}/history${qs({
        fields: fields.join(','),
        from: simMsToRFC3339(fromMs),
        to: simMsToRFC3339(toMs),
        step: step ?? stepFor(fromMs, toMs),
      })}`,
      { silent: true },
    )
    if (!r || !Array.isArray(r.points)) return null
    const names = Array.isArray(r.fields) && r.fields.length ? r.fields : fields
    const series = Object.fromEntries(names.map((f) => [f, []]))
    for (const row of r.points) {
      const t = toSimMs(row[0])
      if (!t) continue
      names.forEach((f, i) => {
        const v = row[i + 1]
        if (typeof v === 'number') series[f].push([t, v])
      })
    }
    const events = (r.events || []).map((e) => ({ t: toSimMs(e.t), kind: e.kind, text: e.text })).filter((e) => e.t)
    return { series, events }
  } catch {
    return null
  }
}

// The plant's figures over [fromMs, toMs]: {figure key: [[ms, value], ...]}
// in the figure's own unit, or null.
export async function fetchPlantHistory(fromMs, toMs, step) {
  try {
    const q = { step: step ?? stepFor(fromMs, toMs) }
    if (fromMs) q.from = simMsToRFC3339(fromMs)
    if (toMs) q.to = simMsToRFC3339(toMs)
    const r = await api.get(`/api/monitor/plant-history${qs(q)}`, { silent: true })
    if (!r || !Array.isArray(r.points)) return null
    // Rows are [t, v...] in the order of r.keys (or [t, {key: value}]).
    const keys = Array.isArray(r.keys) ? r.keys : null
    const out = {}
    for (const [t0, ...rest] of r.points) {
      const t = toSimMs(t0)
      if (!t) continue
      const figs = keys ? Object.fromEntries(keys.map((k, i) => [k, rest[i]])) : rest[0]
      if (!figs) continue
      for (const [k, v] of Object.entries(figs)) if (typeof v === 'number') (out[k] ||= []).push([t, v])
    }
    return out
  } catch {
    return null
  }
}

// Event kinds as the charts name them.
export const eventLabels = {
  clock_set: '设置时钟',
  interrupt: '通讯中断',
  restore: '通讯恢复',
  command: '控制下发',
  start: '启动',
  stop: '停止',
}
