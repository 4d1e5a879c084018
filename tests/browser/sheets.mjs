// Point tables and register maps as spreadsheets in the console: a maker's
// CSV point table imported through the mapping step (an unrecognised column
// mapped by hand), its bad row shown in the preview and the import held back
// until a corrected file is chosen, the stored table exported again; then a
// forwarder's register map opened from the forwarder page as a printable
// page and downloaded as XLSX. Called from day.mjs with the device
// "测试逆变器" stored; leaves no device or forwarder of its own behind.

const header = '序号,寄存器地址,点位名称,数据类型,K值,单位,读写\n'
const badCsv =
  'XX-100 电表通讯点表\n' +
  header +
  '1,1,A相电压,uint16,0.1,V,只读\n' +
  '2,2,A相电流,double,0.01,A,只读\n' +
  '3,3,总有功功率,int32,0.001,kW,只读\n'
const goodCsv = badCsv.replace('double', 'uint16')

export async function pointTableSheets({ page, api, shot, nav, choose, fillIn, toast, setStep }) {
  const expect = (ok, what) => {
    if (!ok) throw new Error(what)
  }
  const csvFile = (text) => ({ name: 'xx100.csv', mimeType: 'text/csv', buffer: Buffer.from(text, 'utf8') })

  setStep('open the sheet import of the model library and choose a CSV with a bad row')
  await nav('vendors', '厂家型号库')
  await page.click('[data-test="pt-import-open"]')
  await page.locator('[data-test="pt-import-dialog"]').waitFor()
  await fillIn('pt-import-model-id', 'xx100')
  await fillIn('pt-import-vendor-id', 'acme')
  await choose('pt-import-type', '电表')
  await page.setInputFiles('[data-test="pt-import-file"]', csvFile(badCsv))
  // The header is found under the title row; known headers are mapped, the
  // scale column ("K值") is not.
  await page.locator('[data-test="pt-import-summary"]', { hasText: '无效 1 行' }).waitFor()
  await page.locator('[data-test="pt-import-rows"]', { hasText: '未知数据类型: double' }).waitFor()
  const headerRow = await page.locator('[data-test="pt-import-header-row"] input').inputValue()
  expect(headerRow === '2', `header row detected as ${headerRow}`)
  await page.locator('[data-test="pt-map-address"]', { hasText: 'B: 寄存器地址' }).waitFor()
  expect(await page.locator('[data-test="pt-import-store"]').isDisabled(), 'the import is offered with a bad row')

  setStep('map the scale column by hand')
  await choose('pt-map-scale', 'E: K值')
  await page.locator('[data-test="pt-import-rows"] .el-table__row', { hasText: '0.001' }).waitFor()
  await shot('20-sheet-import-preview')

  setStep('choose the corrected file and import it')
  await page.setInputFiles('[data-test="pt-import-file"]', csvFile(goodCsv))
  await page.locator('[data-test="pt-import-summary"]', { hasText: '无效 0 行' }).waitFor()
  await page.locator('[data-test="pt-map-scale"]', { hasText: 'E: K值' }).waitFor()
  await page.click('[data-test="pt-import-store"]')
  await toast('导入成功')
  await page.locator('[data-test="model-table"]', { hasText: 'xx100' }).waitFor()
  const model = (await api('GET', '/api/models/xx100')).data
  expect(model && model.points.length === 3, `stored model: ${JSON.stringify(model)}`)
  expect(model.points[2].scale === 0.001 && model.points[2].data_type === 'int32', 'the mapped scale was not stored')

  setStep('export the stored table as CSV')
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-test="export-csv"]')])
  const text = await new Promise((resolve, reject) => {
    download.createReadStream().then((s) => {
      const parts = []
      s.on('data', (d) => parts.push(d))
      s.on('end', () => resolve(Buffer.concat(parts).toString('utf8')))
      s.on('error', reject)
    }, reject)
  })
  expect(text.includes('地址,名称,字段,数据类型') && text.includes('3,总有功功率,reg_3,int32,2,,0.001'), `exported CSV: ${text.slice(0, 400)}`)

  setStep("open a forwarder's register map from the forwarder page and print it")
  const port = 15000 + Math.floor(Math.random() * 20000)
  const fwd = (await api('POST', '/api/forwarders', { name: '点表转发', listen_port: port })).data
  const inv = (await api('GET', '/api/devices')).data.find((d) => d.name === '测试逆变器')
  expect((await api('POST', `/api/forwarders/${fwd.id}/mappings/device-all`, { device_uuid: inv.uuid })).code === 0, 'binding failed')
  await nav('forwarders', '转发管理')
  await page.click('[data-test="fwd-map-点表转发"]')
  await page.waitForURL((u) => u.pathname === `/forwarders/${fwd.id}/map`)
  await page.locator('[data-test="map-title"]', { hasText: '点表转发 点表' }).waitFor()
  const map = (await api('GET', `/api/forwarders/${fwd.id}/map`)).data
  const shownRows = await page.locator('[data-test="map-table"] tbody tr').count()
  expect(shownRows === map.rows.length && shownRows > 30, `${shownRows} rows shown, ${map.rows.length} in the map`)
  await page.locator('[data-test="map-table"] thead', { hasText: '起始地址' }).waitFor()
  await page.locator('[data-test="map-table"]', { hasText: 'active_set' }).waitFor()
  const [xlsx] = await Promise.all([page.waitForEvent('download'), page.click('[data-test="map-xlsx"]')])
  expect(xlsx.suggestedFilename().endsWith('.xlsx'), `download named ${xlsx.suggestedFilename()}`)
  await page.emulateMedia({ media: 'print' })
  expect(!(await page.locator('.aside').isVisible()), 'the navigation is printed')
  expect(!(await page.locator('[data-test="map-print"]').isVisible()), 'the buttons are printed')
  await shot('21-forwarder-map-print')
  await page.emulateMedia({ media: 'screen' })
  expect((await api('DELETE', `/api/forwarders/${fwd.id}`)).code === 0, 'deleting the forwarder failed')
}
