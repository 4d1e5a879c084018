// Reference lists used by several forms (models, stations, scenarios,
// schedules, change rules), fetched together, and the device kinds the
// program simulates (GET /api/device-kinds: labels, scenario parameters,
// counters, plant figures, the fields shown first, device settings), fetched
// once: every page that lists device types takes them from here.
import { computed, reactive } from 'vue'
import { api } from './api.js'

export const catalog = reactive({ models: [], stations: [], scenarios: [], schedules: [], rules: [], kinds: [] })

export async function loadCatalog() {
  const [models, stations, scenarios, schedules, rules] = await Promise.all([
    api.get('/api/models'),
    api.get('/api/stations'),
    api.get('/api/scenarios'),
    api.get('/api/schedules'),
    api.get('/api/change-rules'),
    loadKinds(),
  ])
  catalog.models = models || []
  catalog.stations = stations || []
  catalog.scenarios = scenarios || []
  catalog.schedules = schedules || []
  catalog.rules = rules || []
}

let kindsLoad = null
// Loads the device kinds once (again only after a failure).
export function loadKinds() {
  if (!kindsLoad) {
    kindsLoad = api
      .get('/api/device-kinds', { silent: true })
      .then((list) => {
        catalog.kinds = list || []
      })
      .catch(() => {
        kindsLoad = null
      })
  }
  return kindsLoad
}
loadKinds()

export const modelOf = (id) => catalog.models.find((m) => m.id === id)
export const nameIn = (list, id) => (id ? list.find((x) => x.id === id)?.name || id : '')

// The kind named `name` (a model's type), or undefined.
export const kindOf = (name) => catalog.kinds.find((k) => k.name === name)
// The device types for pickers: [{ value, label }] in the program's order.
export const deviceTypes = computed(() => catalog.kinds.map((k) => ({ value: k.name, label: k.label })))
export const typeLabel = (t) => kindOf(t)?.label || t || '-'
// Every device setting any kind uses, by key (the device form sends them all,
// empty where the device's kind does not use one).
export const settingKeys = computed(() => [...new Set(catalog.kinds.flatMap((k) => (k.settings || []).map((s) => s.key)))])
// The keys of the settings kept in a device's "settings" object.
const inSettings = computed(() => new Set(catalog.kinds.flatMap((k) => (k.settings || []).filter((s) => s.in_settings).map((s) => s.key))))
// A setting's value on a device record.
export const settingOf = (device, key) => (inSettings.value.has(key) ? device.settings?.[key] : device[key]) ?? ''
// Moves the settings kept in the "settings" object of a request body there.
export function nestSettings(body) {
  const settings = {}
  for (const k of inSettings.value) {
    if (!(k in body)) continue
    if (body[k]) settings[k] = body[k]
    delete body[k]
  }
  body.settings = settings
  return body
}
