// Storage on the console's generic pages, in the browser session of day.mjs
// (called from its main() with its helpers): the bulk dialog makes PCS+BMS
// pairs (a BMS paired with each new PCS), the monitor shows the battery's SOC
// gauge and what the signs mean, the plant view the storage power and the
// average SOC, and the edit form of a stopped battery its pairing.
export async function storagePairs({ page, api, nav, choose, fillIn, toast, shot, eventually, setStep }) {
  setStep('bulk PCS+BMS pairs from the device form')
  await nav('devices', '设备管理')
  await page.click('[data-test="device-bulk"]')
  await page.locator('[data-test="bulk-prefix"]').waitFor()
  await fillIn('bulk-prefix', '储能-')
  await fillIn('bulk-count', '2')
  await choose('device-model', 'pcs100')
  await choose('device-station', '测试园区')
  await choose('device-scenario', '固定放电')
  await page.click('[data-test="bulk-companion"]')
  await choose('bulk-companion-model', 'bms200')
  await fillIn('bulk-companion-prefix', '电池-')
  await page.click('[data-test="bulk-start"]')
  await page.click('[data-test="device-save"]')
  await toast('已创建 2 台设备（另配对 2 台），已启动 4 台')
  const bms = (await api('GET', `/api/devices?q=${encodeURIComponent('电池-')}`)).data
  const pcs = (await api('GET', `/api/devices?q=${encodeURIComponent('储能-')}`)).data
  if (bms.length !== 2 || pcs.length !== 2) throw new Error(`expected 2 pairs, the server has ${pcs.length} PCS and ${bms.length} BMS`)
  for (const b of bms) {
    const mate = pcs.find((p) => p.uuid === b.settings?.pcs)
    if (!mate || mate.name.slice(3) !== b.name.slice(3)) throw new Error(`${b.name} is paired with ${b.settings?.pcs}`)
  }

  setStep('the battery on the monitor')
  await nav('monitor', '实时监控')
  await page.click('[data-test="monitor-dev-电池-1"]')
  await page.locator('[data-test="gauge-soc"]').waitFor()
  await page.locator('[data-test="kind-sign-note"]', { hasText: '放电为正，充电为负' }).waitFor()
  const soc = await eventually('the SOC', async () => {
    const t = await page.locator('[data-test="gauge-soc"] .gauge-value').textContent()
    return Number(t) > 0 ? Number(t) : 0
  })
  await shot('16-monitor-battery')

  setStep('storage on the plant view')
  await nav('dashboard', '总览')
  const avg = await eventually('the average SOC', async () => {
    const t = await page.locator('[data-test="plant-avg-storage_soc"]').textContent()
    return Number.parseFloat(t) > 0 ? Number.parseFloat(t) : 0
  })
  await page.locator('[data-test="plant-pcs-power"]').waitFor()
  await shot('17-plant-storage')
  setStep('the pairing in the edit form of a stopped battery')
  await nav('devices', '设备管理')
  await fillIn('device-search', '电池-1')
  await page.locator('[data-test="device-count"]', { hasText: '共 1 台' }).waitFor()
  await page.click('[data-test="stop-电池-1"]')
  await page.locator('[data-test="status-电池-1"]', { hasText: '已停止' }).waitFor()
  await page.locator('[data-test="device-table"] button', { hasText: '编辑' }).first().click()
  await page.locator('[data-test="device-setting-pcs"]', { hasText: '储能-1' }).waitFor()
  await shot('18-device-form-pairing')
  await page.keyboard.press('Escape')
  await page.locator('.el-dialog:visible').waitFor({ state: 'hidden' })
  await fillIn('device-search', '')
  console.log(`browser_day: 2 PCS+BMS pairs made in bulk, battery SOC ${soc} %, plant average ${avg} %`)
}
