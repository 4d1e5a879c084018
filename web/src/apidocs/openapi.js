// Reading an OpenAPI 3 document for the 接口文档 page: its operations grouped
// by tag, the search over them, and schemas flattened into rows of a field
// table. Pure functions over the parsed document (no Vue, no fetch); the
// document is never modified and may be shared by every caller.

export const METHODS = ['get', 'post', 'put', 'patch', 'delete', 'head', 'options', 'trace']

// Where a parameter is read from, as the page names it.
export const PARAM_PLACES = { path: '路径', query: '查询', header: '请求头', cookie: 'Cookie' }

// A schema expands to this many levels of nested fields at most, and a table
// to this many rows: deeper or further fields are named by their type only.
export const MAX_DEPTH = 12
export const MAX_ROWS = 2000

const UNGROUPED = '未分组'

// One segment of a JSON pointer: percent-decoded (as in a URI fragment),
// then ~1 and ~0 unescaped.
function segment(raw) {
  let text = raw
  try {
    text = decodeURIComponent(raw)
  } catch {
    // a stray "%" is taken as it is
  }
  return text.replace(/~1/g, '/').replace(/~0/g, '~')
}

// Follows a local reference ("#/components/schemas/Device") to what it points
// at; undefined when the document has no such place or the reference is not
// local.
export function lookup(doc, ref) {
  if (typeof ref !== 'string' || !ref.startsWith('#')) return undefined
  let at = doc
  for (const raw of ref.slice(1).split('/').slice(1)) {
    const key = segment(raw)
    if (at === null || typeof at !== 'object' || !Object.hasOwn(at, key)) return undefined
    at = at[key]
  }
  return at
}

// The last segment of a reference: the name a schema is known by.
export function refName(ref) {
  const parts = String(ref).split('/')
  return segment(parts[parts.length - 1])
}

// A parameter, request body or response may itself be a reference (to
// components/parameters and the like); schemas are resolved by the
// flattener, which also guards against cycles.
function deref(doc, obj) {
  for (let hops = 0; obj && obj.$ref && hops < 16; hops++) obj = lookup(doc, obj.$ref)
  return obj || {}
}

// Every operation of the document, in path order and, within a path, in the
// order of METHODS. Parameters declared on the path are inherited unless the
// operation declares one with the same name and place.
export function listOperations(doc) {
  const ops = []
  for (const [path, rawItem] of Object.entries(doc.paths || {})) {
    const item = deref(doc, rawItem)
    const shared = (item.parameters || []).map((p) => deref(doc, p))
    for (const method of METHODS) {
      const op = item[method]
      if (!op) continue
      const own = (op.parameters || []).map((p) => deref(doc, p))
      const params = [...shared.filter((s) => !own.some((o) => o.name === s.name && o.in === s.in)), ...own]
      ops.push({
        key: `${method} ${path}`,
        method,
        path,
        summary: op.summary || '',
        description: op.description || item.description || '',
        operationId: op.operationId || '',
        deprecated: !!op.deprecated,
        tags: op.tags && op.tags.length ? op.tags : [UNGROUPED],
        params,
        requestBody: op.requestBody ? deref(doc, op.requestBody) : null,
        responses: Object.entries(op.responses || {}).map(([status, r]) => ({ status, ...deref(doc, r) })),
      })
    }
  }
  return ops
}

// The operations by tag: the document's declared tags first in their order
// (with their descriptions), then tags only operations name, in the order
// they first appear. An operation with several tags is listed under each.
// Tags without operations are left out.
export function groupByTag(doc, ops) {
  const groups = new Map()
  for (const t of doc.tags || []) groups.set(t.name, { name: t.name, description: t.description || '', ops: [] })
  for (const op of ops) {
    for (const tag of op.tags) {
      if (!groups.has(tag)) groups.set(tag, { name: tag, description: '', ops: [] })
      groups.get(tag).ops.push(op)
    }
  }
  return [...groups.values()].filter((g) => g.ops.length)
}

// Whether an operation matches the search text: every word of it (case
// ignored) occurs in the method, the path or the summary.
export function matches(op, query) {
  const words = String(query || '').toLowerCase().split(/\s+/).filter(Boolean)
  if (!words.length) return true
  const text = `${op.method} ${op.path} ${op.summary}`.toLowerCase()
  return words.every((w) => text.includes(w))
}

// ---------------------------------------------------------------------------
// Schemas

const isEmpty = (s) => !s || (typeof s === 'object' && Object.keys(s).length === 0)

// Cycle checks work on a stack of the schema names a place sits in. A schema
// only extended by allOf is entered as a mixin: its fields are already
// shown, but a field of its type is no cycle (a Detail extending Summary
// may list related Summary records). A field that reaches such a schema
// expands it once, and from there on it is an ordinary member of the stack.
const mixin = (name) => `\u0000${name}`

// Resolves a schema's chain of references. A reference to a schema of
// `stack` is a cycle and is not followed. Keywords beside a $ref (a
// description, say) win over the target's.
function resolve(doc, schema, stack) {
  let s = schema || {}
  const names = []
  while (s.$ref) {
    const name = refName(s.$ref)
    if (stack.includes(name) || names.includes(name)) return { schema: {}, names, cycle: name }
    const target = lookup(doc, s.$ref)
    if (target === null || typeof target !== 'object') return { schema: {}, names, missing: name }
    const { $ref, ...beside } = s
    names.push(name)
    s = { ...target, ...beside }
  }
  return { schema: s, names }
}

// Folds allOf into one schema: properties joined (a property several members
// declare keeps all their schemas, of which empty ones drop out), required
// lists united, and every other keyword taken from the schema itself first,
// then from the members in order. A member met twice (two members extending
// one base) is merged once; a member that is a schema of `stack` (or an
// allOf ancestor of its own) is a cycle, left out and named in `cycle`.
// `mixins` are the names of the members merged, for the stack of the fields
// below.
function flattenAllOf(doc, schema, stack) {
  if (!schema.allOf) return { schema, mixins: [] }
  const merged = {}
  const props = {}
  const required = new Set()
  const seen = new Set()
  let cycle
  const add = (s) => {
    for (const [k, v] of Object.entries(s.properties || {})) (props[k] ||= []).push(v)
    for (const r of s.required || []) required.add(r)
    for (const [k, v] of Object.entries(s)) {
      if (k !== 'properties' && k !== 'required' && k !== 'allOf' && !(k in merged)) merged[k] = v
    }
  }
  const fold = (s, path) => {
    add(s)
    for (const member of s.allOf || []) {
      if (member && member.$ref && seen.has(refName(member.$ref))) continue
      const r = resolve(doc, member, path)
      if (r.cycle) cycle ||= r.cycle
      if (r.cycle || r.missing) continue
      for (const n of r.names) seen.add(n)
      fold(r.schema, [...path, ...r.names])
    }
  }
  fold(schema, stack)
  const keys = Object.keys(props)
  if (keys.length) {
    merged.properties = {}
    for (const k of keys) {
      const parts = props[k].filter((p) => !isEmpty(p))
      merged.properties[k] = parts.length === 0 ? {} : parts.length === 1 ? parts[0] : { allOf: parts }
    }
  }
  if (required.size) merged.required = [...required]
  if (!merged.type && merged.properties) merged.type = 'object'
  // A mixin reached again below a place that already extends it is entered
  // for good.
  const mixins = [...seen].map((n) => (stack.includes(mixin(n)) ? n : mixin(n)))
  return { schema: merged, mixins, cycle }
}

// A schema's own type in one short label: the schema's name when it is a
// reference, "T[]" for an array, "a | b" for a union of types.
function typeLabel(doc, schema, stack) {
  const r = resolve(doc, schema, stack)
  if (r.cycle) return r.cycle
  if (r.missing) return `${r.missing}（未定义）`
  if (r.names.length) return r.names[0]
  let s = r.schema
  if (s.allOf) {
    const named = s.allOf.filter((m) => m && m.$ref).map((m) => refName(m.$ref))
    if (named.length) return named.join(' + ')
    s = flattenAllOf(doc, s, stack).schema
  }
  const variants = s.oneOf || s.anyOf
  if (variants) return variants.map((v) => typeLabel(doc, v, stack)).join(' | ')
  if ('const' in s) return s.const === null ? 'null' : Number.isInteger(s.const) ? 'integer' : typeof s.const
  const types = Array.isArray(s.type) ? s.type : s.type ? [s.type] : []
  if (!types.length) {
    if (s.properties || s.additionalProperties) types.push('object')
    else if (s.items || s.prefixItems) types.push('array')
    else if (s.enum) types.push(...new Set(s.enum.map((v) => (v === null ? 'null' : typeof v))))
  }
  if (!types.length) return '任意'
  return types
    .map((t) => {
      if (t !== 'array') return t
      if (s.prefixItems) return `[${s.prefixItems.map((p) => typeLabel(doc, p, stack)).join(', ')}]`
      return s.items ? `${typeLabel(doc, s.items, stack)}[]` : 'array'
    })
    .join(' | ')
}

const show = (v) => (typeof v === 'string' ? v : JSON.stringify(v))

// The constraints of a schema worth a word in the table.
function notesOf(s) {
  const notes = []
  if ('const' in s) notes.push(`固定为 ${show(s.const)}`)
  if (s.enum) notes.push(`可选值：${s.enum.map(show).join(' / ')}`)
  if (s.format) notes.push(`格式 ${s.format}`)
  const lo = s.minimum ?? s.exclusiveMinimum
  const hi = s.maximum ?? s.exclusiveMaximum
  const loSign = s.minimum !== undefined ? '≥' : '>'
  const hiSign = s.maximum !== undefined ? '≤' : '<'
  if (lo !== undefined && hi !== undefined) notes.push(`范围 ${lo} – ${hi}`)
  else if (lo !== undefined) notes.push(`${loSign} ${lo}`)
  else if (hi !== undefined) notes.push(`${hiSign} ${hi}`)
  if (s.minLength !== undefined || s.maxLength !== undefined) notes.push(`长度 ${s.minLength ?? 0} – ${s.maxLength ?? '∞'}`)
  if (s.minItems !== undefined || s.maxItems !== undefined) notes.push(`元素数 ${s.minItems ?? 0} – ${s.maxItems ?? '∞'}`)
  if (s.default !== undefined) notes.push(`默认 ${show(s.default)}`)
  if (s.examples && s.examples.length) notes.push(`示例 ${s.examples.map(show).join(' / ')}`)
  else if (s.example !== undefined) notes.push(`示例 ${show(s.example)}`)
  if (s.readOnly) notes.push('只读')
  if (s.writeOnly) notes.push('只写')
  if (s.nullable) notes.push('可为 null')
  if (s.deprecated) notes.push('已弃用')
  return notes
}

// Flattens a schema into the rows of a field table:
//   { type, description, notes, rows: [{ depth, kind, name, type, required,
//     description, notes }] }
// `type`, `description` and `notes` describe the schema itself; the rows are
// what it holds, depth 0 being its own fields. A row's kind is "field" (a
// property, "{键}" for the values of a map, "[i]" for a tuple's places),
// "variant" (one of the alternatives of oneOf/anyOf, its fields below it) or
// "stop" (a reference back into a schema being expanded, or the depth or
// row limit reached: named, not expanded). An array's row is followed by the
// fields of its elements.
export function schemaTree(doc, schema) {
  const rows = []
  let full = false
  const row = (depth, kind, name, type, required, description, notes) => {
    if (full) return false
    if (rows.length >= MAX_ROWS) {
      rows.push({ depth: 0, kind: 'stop', name: '…', type: '', required: false, description: `字段过多，只列出前 ${MAX_ROWS} 行`, notes: [] })
      full = true
      return false
    }
    rows.push({ depth, kind, name, type, required, description, notes })
    return true
  }

  // What a place holds: `own` is its schema with references followed and
  // allOf folded; `inner` is where its fields are (the elements' schema for
  // an array, else `own`); `names` the schemas entered on the way, for the
  // cycle check below. `cycle`/`missing` name a reference not followed.
  const open = (s, stack) => {
    const r = resolve(doc, s, stack)
    if (r.cycle || r.missing) return { own: {}, inner: {}, names: r.names, cycle: r.cycle, missing: r.missing }
    const folded = flattenAllOf(doc, r.schema, [...stack, ...r.names])
    const own = folded.schema
    const names = [...r.names, ...folded.mixins]
    if (folded.cycle && isEmpty(own.properties) && !own.type) return { own, inner: own, names, cycle: folded.cycle }
    const types = Array.isArray(own.type) ? own.type : [own.type]
    if (own.items && !own.prefixItems && (types.includes('array') || !own.type)) {
      const el = open(own.items, [...stack, ...names])
      return { own, inner: el.inner, names: [...names, ...el.names], cycle: el.cycle, missing: el.missing }
    }
    return { own, inner: own, names }
  }

  const children = (s, stack, depth) => {
    const variants = s.oneOf || s.anyOf
    const nested = s.properties || variants || Array.isArray(s.prefixItems) || (s.additionalProperties && typeof s.additionalProperties === 'object')
    if (!nested) return true
    if (depth >= MAX_DEPTH) return row(depth, 'stop', '…', '', false, '层级过深，未展开', [])
    const required = new Set(s.required || [])
    for (const [name, prop] of Object.entries(s.properties || {})) {
      if (!place(name, prop, required.has(name), stack, depth)) return false
    }
    if (s.additionalProperties && typeof s.additionalProperties === 'object') {
      if (!place('{键}', s.additionalProperties, false, stack, depth)) return false
    }
    for (const [i, item] of (Array.isArray(s.prefixItems) ? s.prefixItems : []).entries()) {
      if (!place(`[${i}]`, item, false, stack, depth)) return false
    }
    for (const v of variants || []) {
      const o = open(v, stack)
      const label = s.oneOf ? '其一' : '任一'
      if (!row(depth, 'variant', label, typeLabel(doc, v, stack), false, o.own.description || '', noteList(o))) return false
      if (!o.cycle && !o.missing && !children(o.inner, [...stack, ...o.names], depth + 1)) return false
    }
    return true
  }

  // One named place (a property, a map's values, a tuple's element) and what
  // it holds below it.
  const place = (name, prop, required, stack, depth) => {
    const o = open(prop, stack)
    const description = (prop && prop.description) || o.own.description || o.inner.description || ''
    const kind = o.cycle ? 'stop' : 'field'
    if (!row(depth, kind, name, typeLabel(doc, prop, stack), required, description, noteList(o))) return false
    return o.cycle || o.missing ? true : children(o.inner, [...stack, ...o.names], depth + 1)
  }

  const root = open(schema, [])
  if (!root.cycle && !root.missing) children(root.inner, root.names, 0)
  return {
    type: typeLabel(doc, schema, []),
    description: (schema && schema.description) || root.own.description || '',
    notes: noteList(root),
    rows,
  }
}

// The notes of an opened place: its own constraints, its elements' (for an
// array) and the reference it could not follow.
function noteList(o) {
  const notes = notesOf(o.own)
  if (o.inner !== o.own) notes.push(...notesOf(o.inner).map((n) => `元素${n}`))
  if (o.cycle) notes.push(`循环引用 ${o.cycle}，见上层`)
  if (o.missing) notes.push(`引用的 ${o.missing} 在文档中不存在`)
  return notes
}
