// Bulk creation and the paged, filtered device list of the console.
// `t` carries the page and the helpers of day.mjs.
export async function bulkCreateAndPage(t) {
  const { page, api, nav, choose, fillIn, toast, shot, eventually } = t
  await nav('devices', '设备管理')
  const before = (await api('GET', '/api/devices?page=1&page_size=1')).data.total

  await page.click('[data-test="device-bulk"]')
  await page.locator('[data-test="bulk-prefix"]').waitFor()
  await fillIn('bulk-prefix', '批量-')
  await fillIn('bulk-count', '120')
  await page.locator('[data-test="bulk-prefix"]').locator('xpath=descendant-or-self::input').first().click()
  await page.locator('[data-test="bulk-example"]', { hasText: '批量-1 … 批量-120' }).waitFor()
  await choose('device-model', 'sg110hx')
  await choose('device-station', '测试园区')
  await choose('device-scenario', '晴天满发')
  await page.click('[data-test="device-save"]')
  await toast('已创建 120 台设备')
  await page.locator('[data-test="device-count"]', { hasText: `共 ${before + 120} 台` }).waitFor()
  const made = (await api('GET', `/api/devices?q=${encodeURIComponent('批量-')}`)).data
  if (made.length !== 120) throw new Error(`expected 120 bulk devices, the server has ${made.length}`)

  // Newest first, 50 a page: the devices made before the batch are on page 3.
  await page.locator('[data-test="device-pages"] .el-pager li', { hasText: /^3$/ }).click()
  await page.locator('[data-test="status-批量-20"]').waitFor()
  // Rows are rendered as they scroll into view: the last ones come with the wheel.
  await page.locator('[data-test="status-批量-20"]').hover()
  await eventually('the last rows of page 3', async () => {
    await page.mouse.wheel(0, 2000)
    return (await page.locator('[data-test="status-测试逆变器"]').count()) === 1
  })
  await page.locator('[data-test="status-批量-1"]').waitFor()
  await shot('devices-page-3')

  // The name filter goes to the server: 批量-11 and 批量-110 … 批量-119.
  await fillIn('device-search', '批量-11')
  await page.locator('[data-test="device-count"]', { hasText: '共 11 台' }).waitFor()
  await eventually('the filtered page', async () => (await page.locator('[data-test^="status-批量-"]').count()) === 11)
  await shot('devices-bulk-filtered')
  await fillIn('device-search', '')
}
