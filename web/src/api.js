// Every API answer is an envelope {code, message, data}: code 0 is success,
// anything else a refusal whose message is meant for the operator.
import { ElMessage, ElMessageBox } from 'element-plus'

export class ApiError extends Error {
  constructor(message, code) {
    super(message)
    this.name = 'ApiError'
    this.code = code
  }
}

async function call(method, url, body, opts = {}) {
  const init = { method, headers: {} }
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json'
    init.body = JSON.stringify(body)
  }
  let res
  try {
    res = await fetch(url, init)
  } catch (e) {
    if (!opts.silent) ElMessage.error(`无法连接服务器：${e.message}`)
    throw new ApiError(`无法连接服务器：${e.message}`, -1)
  }
  let env
  try {
    env = await res.json()
  } catch {
    const msg = `服务器应答无法解析（HTTP ${res.status}）`
    if (!opts.silent) ElMessage.error(msg)
    throw new ApiError(msg, -1)
  }
  if (!env || env.code !== 0) {
    const msg = (env && env.message) || `请求失败（HTTP ${res.status}）`
    if (!opts.silent) ElMessage.error({ message: msg, grouping: true })
    throw new ApiError(msg, env ? env.code : -1)
  }
  if (opts.toast) {
    ElMessage.success({ message: env.message && env.message !== 'ok' ? env.message : opts.toast, grouping: true })
  }
  return opts.envelope ? env : env.data
}

// opts: {silent: no error toast, toast: success text (the server's own message
// wins when it is not "ok"), envelope: resolve to the whole envelope}.
export const api = {
  get: (url, opts) => call('GET', url, undefined, opts),
  post: (url, body, opts) => call('POST', url, body, opts),
  put: (url, body, opts) => call('PUT', url, body, opts),
  del: (url, opts) => call('DELETE', url, undefined, opts),
}

export function qs(params) {
  const parts = []
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') parts.push(`${encodeURIComponent(k)}=${encodeURIComponent(v)}`)
  }
  return parts.length ? `?${parts.join('&')}` : ''
}

// Asks the operator to confirm a destructive action; resolves to true or false.
export async function confirmAction(message, title = '删除确认', confirmButtonText = '删除') {
  try {
    await ElMessageBox.confirm(message, title, { type: 'warning', confirmButtonText, cancelButtonText: '取消' })
    return true
  } catch {
    return false
  }
}
