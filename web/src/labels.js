// Display texts for the system's vocabularies. The device types and what
// belongs to each (labels, parameters, settings) come from the program
// (catalog.js: kinds).

export const seasons = [
  { value: 'spring', label: '春季' },
  { value: 'summer', label: '夏季' },
  { value: 'autumn', label: '秋季' },
  { value: 'winter', label: '冬季' },
]
export const weathers = [
  { value: 'sunny', label: '晴' },
  { value: 'cloudy', label: '多云' },
  { value: 'overcast', label: '阴' },
  { value: 'rainy', label: '雨' },
]
export const cloudEvents = [
  { value: 'off', label: '无' },
  { value: 'weak', label: '弱' },
  { value: 'strong', label: '强' },
]
export const categories = [
  { value: 'measure', label: '遥测' },
  { value: 'signal', label: '遥信' },
  { value: 'control', label: '遥控/遥调' },
]
export const dataTypes = ['uint16', 'int16', 'uint32', 'int32', 'float32']
export const byteOrders = ['ABCD', 'CDAB', 'BADC', 'DCBA']

export const labelOf = (list, v) => list.find((x) => x.value === v)?.label || v || '-'

export const severityLabel = (s) => ({ critical: '严重', warning: '警告', info: '提示' })[s] || s || '提示'
export const severityType = (s) => ({ critical: 'error', warning: 'warning', info: 'info' })[s] || 'info'
export const severityTag = (s) => ({ critical: 'danger', warning: 'warning', info: 'info' })[s] || 'info'

export function fmtValue(v) {
  if (typeof v !== 'number' || !isFinite(v)) return v ?? '-'
  if (Number.isInteger(v)) return String(v)
  const a = Math.abs(v)
  return a >= 1000 ? v.toFixed(1) : a >= 1 ? v.toFixed(3).replace(/0+$/, '').replace(/\.$/, '') : v.toPrecision(4).replace(/0+$/, '').replace(/\.$/, '')
}

export function fmtTime(s) {
  if (!s) return '-'
  const d = new Date(s)
  if (isNaN(d)) return s
  const p = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
}

// Parses a scenario's params text ({"noise":0.03,...}); {} when it is not an object.
export function parseParams(text) {
  if (text && typeof text === 'object') return text
  try {
    const o = JSON.parse(text || '{}')
    return o && typeof o === 'object' && !Array.isArray(o) ? o : {}
  } catch {
    return {}
  }
}

// Alarm kinds the program raises (engine and device kinds); an unknown kind
// is shown as it comes.
export const alarmTypes = [
  { value: 'comm_interrupt', label: '通讯中断' },
  { value: 'comm_recovered', label: '通讯恢复' },
  { value: 'status_flip', label: '状态变化' },
  { value: 'power_overlimit', label: '功率越限' },
  { value: 'power_recovered', label: '功率恢复' },
  { value: 'setpoint_watchdog', label: '设定值看门狗' },
  { value: 'string_low', label: '组串电流偏低' },
  { value: 'string_recovered', label: '组串恢复' },
]
export const alarmTypeLabel = (t) => labelOf(alarmTypes, t)
export const alarmClassLabel = (c) => (c === 'event' ? '事件' : '告警')

// A date as the server reads it in query parameters ("YYYY-MM-DD HH:MM:SS").
export function fmtQueryTime(d) {
  if (!d) return ''
  const x = d instanceof Date ? d : new Date(d)
  const p = (n) => String(n).padStart(2, '0')
  return `${x.getFullYear()}-${p(x.getMonth() + 1)}-${p(x.getDate())} ${p(x.getHours())}:${p(x.getMinutes())}:${p(x.getSeconds())}`
}
