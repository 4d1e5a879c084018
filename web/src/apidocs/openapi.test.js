// Unit tests of the OpenAPI reader behind the 接口文档 page (node --test).
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { groupByTag, listOperations, lookup, matches, MAX_DEPTH, MAX_ROWS, schemaTree } from './openapi.js'

const ref = (name) => ({ $ref: `#/components/schemas/${name}` })
const docOf = (schemas, extra = {}) => ({ openapi: '3.1.0', info: { title: 't', version: '1' }, paths: {}, components: { schemas }, ...extra })
// A row as one line: indentation by depth, kind, name, type, required mark, notes.
const lines = (tree) =>
  tree.rows.map((r) => `${'  '.repeat(r.depth)}${r.kind} ${r.name}: ${r.type}${r.required ? ' *' : ''}${r.notes.length ? ` (${r.notes.join('; ')})` : ''}`)

// The answer envelope the server documents every operation with: one of a
// success (envelope + data) or a failure.
const envelope = {
  Success: {
    type: 'object',
    properties: { code: { const: 0 }, message: { type: 'string' }, data: {} },
    required: ['code', 'message', 'data'],
  },
  Failure: { type: 'object', properties: { code: { const: -1 }, data: { type: 'null' } }, required: ['code', 'data'] },
  Item: {
    type: 'object',
    description: 'an item',
    properties: {
      id: { type: 'integer', minimum: 1 },
      kind: { type: 'string', enum: ['a', 'b'], default: 'a' },
      note: { type: ['string', 'null'] },
    },
    required: ['id'],
  },
  ItemAnswer: { oneOf: [{ allOf: [ref('Success'), { properties: { data: ref('Item') } }] }, ref('Failure')] },
}

test('schemas: references, allOf, oneOf, arrays, maps and tuples flatten into indented rows', () => {
  const cases = [
    {
      what: 'the answer envelope: data of the success variant is the referenced schema, its fields below it',
      schema: ref('ItemAnswer'),
      type: 'ItemAnswer',
      rows: [
        'variant 其一: Success',
        '  field code: integer * (固定为 0)',
        '  field message: string *',
        '  field data: Item *',
        '    field id: integer * (≥ 1)',
        '    field kind: string (可选值：a / b; 默认 a)',
        '    field note: string | null',
        'variant 其一: Failure',
        '  field code: integer * (固定为 -1)',
        '  field data: null *',
      ],
    },
    {
      what: 'an array of references lists its elements\' fields; constraints of the elements are marked as such',
      schema: { type: 'object', properties: { items: { type: 'array', items: ref('Item'), maxItems: 5 }, tags: { type: 'array', items: { enum: ['x', 'y'] } } } },
      type: 'object',
      rows: [
        'field items: Item[] (元素数 0 – 5)',
        '  field id: integer * (≥ 1)',
        '  field kind: string (可选值：a / b; 默认 a)',
        '  field note: string | null',
        'field tags: string[] (元素可选值：x / y)',
      ],
    },
    {
      what: 'maps and tuples name their values and places',
      schema: {
        type: 'object',
        properties: {
          byId: { type: 'object', additionalProperties: { type: 'object', additionalProperties: ref('Item') } },
          point: { type: 'array', prefixItems: [{ type: 'string' }, { type: ['number', 'null'] }] },
        },
      },
      type: 'object',
      rows: [
        'field byId: object',
        '  field {键}: object',
        '    field {键}: Item',
        '      field id: integer * (≥ 1)',
        '      field kind: string (可选值：a / b; 默认 a)',
        '      field note: string | null',
        'field point: [string, number | null]',
        '  field [0]: string',
        '  field [1]: number | null',
      ],
    },
    {
      what: 'allOf of references and inline members: properties joined, required united, the last member\'s extra field kept',
      schema: { allOf: [ref('Item'), { type: 'object', properties: { extra: { type: 'boolean' } }, required: ['extra', 'kind'] }] },
      type: 'Item',
      rows: ['field id: integer * (≥ 1)', 'field kind: string * (可选值：a / b; 默认 a)', 'field note: string | null', 'field extra: boolean *'],
    },
    {
      what: 'anyOf of inline schemas without a name: the variant is named by its type',
      schema: { anyOf: [{ type: 'string', format: 'date-time' }, { type: 'object', properties: { n: { type: 'number', maximum: 9 } } }] },
      type: 'string | object',
      rows: ['variant 任一: string (格式 date-time)', 'variant 任一: object', '  field n: number (≤ 9)'],
    },
  ]
  const doc = docOf(envelope)
  for (const c of cases) {
    const tree = schemaTree(doc, c.schema)
    assert.equal(tree.type, c.type, c.what)
    assert.deepEqual(lines(tree), c.rows, c.what)
  }
})

test('schemas: a description beside a reference wins over the referenced schema\'s', () => {
  const doc = docOf(envelope)
  const tree = schemaTree(doc, { type: 'object', properties: { a: { ...ref('Item'), description: 'here' }, b: ref('Item') } })
  assert.deepEqual(
    tree.rows.filter((r) => r.depth === 0).map((r) => [r.name, r.description]),
    [['a', 'here'], ['b', 'an item']],
  )
  assert.equal(schemaTree(doc, ref('Item')).description, 'an item')
})

test('schemas: reference cycles end in a marked row instead of expanding again', () => {
  const doc = docOf({
    Node: { type: 'object', properties: { name: { type: 'string' }, children: { type: 'array', items: ref('Node') }, parent: ref('Node') } },
    A: { type: 'object', properties: { b: ref('B') } },
    B: { type: 'object', properties: { a: ref('A'), n: { type: 'integer' } } },
    Self: { allOf: [ref('Self'), { properties: { x: { type: 'string' } } }] },
    Loop: ref('Loop'),
  })
  assert.deepEqual(lines(schemaTree(doc, ref('Node'))), [
    'field name: string',
    'stop children: Node[] (循环引用 Node，见上层)',
    'stop parent: Node (循环引用 Node，见上层)',
  ])
  assert.deepEqual(lines(schemaTree(doc, ref('A'))), ['field b: B', '  stop a: A (循环引用 A，见上层)', '  field n: integer'])
  assert.deepEqual(lines(schemaTree(doc, ref('Self'))), ['field x: string'])
  const loop = schemaTree(doc, ref('Loop'))
  assert.deepEqual(loop.rows, [])
  assert.match(loop.notes.join(), /循环引用 Loop/)
  // The same schema twice side by side is no cycle: both are expanded.
  const twice = schemaTree(doc, { type: 'object', properties: { x: ref('A'), y: ref('A') } })
  assert.equal(twice.rows.filter((r) => r.name === 'n').length, 2)
})

test('schemas: allOf extends without making a cycle of what it extends', () => {
  const doc = docOf({
    Base: { type: 'object', properties: { id: { type: 'integer' } } },
    Left: { allOf: [ref('Base'), { properties: { l: { type: 'string' } } }] },
    Right: { allOf: [ref('Base'), { properties: { r: { type: 'string' } } }] },
    // A record extending the summary it also lists.
    Detail: { allOf: [ref('Base'), { properties: { related: { type: 'array', items: ref('Base') } } }] },
    // Two bases sharing a base of their own.
    Both: { allOf: [ref('Left'), ref('Right')] },
    // A reference wrapped in allOf to carry a description beside it.
    Tree: { type: 'object', properties: { up: { allOf: [ref('Tree')], description: 'the parent' }, v: { type: 'number' } } },
    // A property that extends the schema it sits in, by allOf alone.
    Outer: { type: 'object', properties: { x: { allOf: [ref('Inner')] } } },
    Inner: { type: 'object', properties: { y: { allOf: [ref('Inner')] } } },
  })
  const cases = [
    ['Detail', ['field id: integer', 'field related: Base[]', '  field id: integer']],
    ['Both', ['field id: integer', 'field l: string', 'field r: string']],
    ['Tree', ['stop up: Tree (循环引用 Tree，见上层)', 'field v: number']],
    ['Outer', ['field x: Inner', '  field y: Inner', '    stop y: Inner (循环引用 Inner，见上层)']],
  ]
  for (const [name, want] of cases) assert.deepEqual(lines(schemaTree(doc, ref(name))), want, name)
  assert.equal(schemaTree(doc, ref('Tree')).rows[0].description, 'the parent')
})

test('schemas: a missing reference is named; depth and row limits stop the expansion with a row saying so', () => {
  const doc = docOf({ Has: { type: 'object', properties: { gone: ref('Gone') } } })
  assert.deepEqual(lines(schemaTree(doc, ref('Has'))), ['field gone: Gone（未定义） (引用的 Gone 在文档中不存在)'])

  let deep = { type: 'string' }
  for (let i = 0; i < MAX_DEPTH + 5; i++) deep = { type: 'object', properties: { down: deep } }
  const rows = schemaTree(doc, deep).rows
  assert.equal(rows.filter((r) => r.kind === 'field').length, MAX_DEPTH)
  assert.deepEqual(rows.at(-1), { depth: MAX_DEPTH, kind: 'stop', name: '…', type: '', required: false, description: '层级过深，未展开', notes: [] })

  // Shared schemas are expanded wherever they are used: eight levels of four
  // references each would be 4^8 rows.
  const wide = {}
  for (let i = 0; i < 8; i++) {
    const next = i === 7 ? { type: 'string' } : ref(`L${i + 1}`)
    wide[`L${i}`] = { type: 'object', properties: { a: next, b: next, c: next, d: next } }
  }
  const capped = schemaTree(docOf(wide), ref('L0')).rows
  assert.equal(capped.length, MAX_ROWS + 1)
  assert.equal(capped.at(-1).description, `字段过多，只列出前 ${MAX_ROWS} 行`)
})

test('operations: listed per path in method order, path parameters inherited unless redeclared, grouped by tag', () => {
  const doc = {
    tags: [{ name: '设备', description: 'devices' }, { name: '空' }, { name: '站点' }],
    paths: {
      '/api/devices/{uuid}': {
        parameters: [{ name: 'uuid', in: 'path', required: true, schema: { type: 'string' } }, { name: 'v', in: 'query' }],
        delete: { tags: ['设备'], summary: '删除设备' },
        get: { tags: ['设备'], summary: '设备详情', parameters: [{ name: 'v', in: 'query', description: 'own' }] },
      },
      '/api/stations': { get: { tags: ['站点', '其他'], summary: '站点列表' } },
      '/api/health': { get: { summary: '健康检查', parameters: [{ $ref: '#/components/parameters/Verbose' }] } },
    },
    components: { parameters: { Verbose: { name: 'verbose', in: 'query', schema: { type: 'boolean' } } } },
  }
  const ops = listOperations(doc)
  assert.deepEqual(ops.map((o) => o.key), ['get /api/devices/{uuid}', 'delete /api/devices/{uuid}', 'get /api/stations', 'get /api/health'])
  assert.deepEqual(ops[0].params.map((p) => [p.name, p.description]), [['uuid', undefined], ['v', 'own']])
  assert.deepEqual(ops[1].params.map((p) => p.name), ['uuid', 'v'])
  assert.deepEqual(ops[3].params.map((p) => p.name), ['verbose'])
  const groups = groupByTag(doc, ops)
  assert.deepEqual(
    groups.map((g) => [g.name, g.description, g.ops.map((o) => o.key)]),
    [
      ['设备', 'devices', ['get /api/devices/{uuid}', 'delete /api/devices/{uuid}']],
      ['站点', '', ['get /api/stations']],
      ['其他', '', ['get /api/stations']],
      ['未分组', '', ['get /api/health']],
    ],
  )
})

test('search: every word must occur in the method, path or summary, case ignored', () => {
  const op = { method: 'post', path: '/api/devices/{uuid}/interrupt', summary: '设置或解除设备通讯中断' }
  const cases = [
    ['', true],
    ['   ', true],
    ['INTERRUPT', true],
    ['post 通讯中断', true],
    ['get interrupt', false],
    ['devices 告警', false],
    ['{uuid}/inter', true],
  ]
  for (const [q, want] of cases) assert.equal(matches(op, q), want, `"${q}"`)
})

test('lookup follows escaped JSON pointers and answers undefined for what is not there', () => {
  const doc = { paths: { '/a/{b}': { get: { summary: 's' } } }, x: { 'm~n': 1 } }
  assert.equal(lookup(doc, '#/paths/~1a~1%7Bb%7D/get/summary'), 's')
  assert.equal(lookup(doc, '#/x/m~0n'), 1)
  assert.equal(lookup(doc, '#/x/none'), undefined)
  assert.equal(lookup(doc, '#/x/m~0n/deeper'), undefined)
  assert.equal(lookup(doc, 'other.json#/x'), undefined)
  assert.equal(lookup(doc, '#/x/%'), undefined)
})
