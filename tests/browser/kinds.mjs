// A device of the kind added after the first three, the combiner box, on the
// console's generic pages, in the browser session of day.mjs (called from
// its main() with its helpers): the device form offers its model and its
// built-in scenarios, the list shows its kind's label and the headline field
// its kind shows first, and the monitor its string currents, the open string
// at 0.
export async function combinerBox({ page, api, nav, choose, fillIn, toast, shot, eventually, valueOf, setStep }) {
  setStep('a combiner box on the device page')
  const clock = await api('PUT', '/api/sim-clock', { set_time: true, hour: 12, minute: 0, speed: 1 })
  if (clock.code !== 0) throw new Error(`setting the clock failed: ${clock.message}`)
  await nav('devices', '设备管理')
  // The type filter offers the kind by its label.
  await page.locator('.toolbar .el-radio-button', { hasText: '汇流箱' }).waitFor()
  await page.click('[data-test="device-new"]')
  await page.locator('[data-test="device-name"]').waitFor()
  await fillIn('device-name', '测试汇流箱')
  await choose('device-model', 'combiner16')
  await choose('device-station', '测试园区')
  await choose('device-scenario', '单串开路')
  await page.click('[data-test="device-save"]')
  await toast('设备已创建')
  await fillIn('device-search', '测试汇流箱')
  await page.locator('[data-test="device-count"]', { hasText: '共 1 台' }).waitFor()
  await page.locator('[data-test="device-table"] .el-tag', { hasText: '汇流箱' }).first().waitFor()
  await page.click('[data-test="start-测试汇流箱"]')
  await page.locator('[data-test="status-测试汇流箱"]', { hasText: '运行中' }).waitFor()
  // The live column shows the field the kind shows first.
  await page.locator('[data-test="device-table"]', { hasText: '直流功率' }).waitFor({ timeout: 15000 })
  await shot('13-devices-combiner')

  setStep('the combiner box on the monitor')
  await nav('monitor', '实时监控')
  await page.click('[data-test="monitor-dev-测试汇流箱"]')
  const i1 = await eventually('string 1 current', async () => {
    const v = await valueOf('str1_i')
    return v > 0 ? v : 0
  })
  const i3 = await valueOf('str3_i')
  if (i3 !== 0) throw new Error(`the open string 3 carries ${i3} A`)
  await shot('14-monitor-combiner')
  console.log(`browser_day: combiner box on the device page and the monitor, string 1 ${i1} A, string 3 open`)
}
