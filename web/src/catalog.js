// Reference lists used by several forms (models, stations, scenarios,
// schedules, change rules), fetched together.
import { reactive } from 'vue'
import { api } from './api.js'

export const catalog = reactive({ models: [], stations: [], scenarios: [], schedules: [], rules: [] })

export async function loadCatalog() {
  const [models, stations, scenarios, schedules, rules] = await Promise.all([
    api.get('/api/models'),
    api.get('/api/stations'),
    api.get('/api/scenarios'),
    api.get('/api/schedules'),
    api.get('/api/change-rules'),
  ])
  catalog.models = models || []
  catalog.stations = stations || []
  catalog.scenarios = scenarios || []
  catalog.schedules = schedules || []
  catalog.rules = rules || []
}

export const modelOf = (id) => catalog.models.find((m) => m.id === id)
export const nameIn = (list, id) => (id ? list.find((x) => x.id === id)?.name || id : '')
