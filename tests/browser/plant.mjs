// The plant view of the dashboard and the API document page, in the browser
// session of day.mjs (called from its main() with its helpers): with the
// devices running and the simulated clock sped up, the dashboard draws the
// plant's power curves from the hub's summary frames and shows today's
// energy and the per-station totals; the 接口文档 page renders the program's
// OpenAPI document, an operation's details when it is expanded, and a search.
export async function plantView({ page, api, nav, shot, eventually, sleep, setStep }) {
  setStep('plant view on the dashboard')
  const devices = (await api('GET', '/api/devices')).data
  for (const d of devices) {
    if (d.status !== 'running' && (await api('POST', `/api/devices/${d.uuid}/start`)).code !== 0)
      throw new Error(`starting ${d.name} failed`)
  }
  const clock = await api('PUT', '/api/sim-clock', { set_time: true, hour: 9, minute: 0, speed: 600 })
  if (clock.code !== 0) throw new Error(`setting the clock failed: ${clock.message}`)
  await nav('dashboard', '总览')
  const points = page.locator('[data-test="plant-points"]')
  // One sample a second: ten seconds are over an hour and a half of the
  // simulated morning.
  // Counted once the curve starts at the 09:00 just set (the curve of the
  // earlier clock may still be shown for a frame).
  const samples = await eventually('ten samples on the plant curve since 09:00', async () => {
    const n = parseInt(await points.textContent(), 10)
    return n >= 10 && (await points.getAttribute('data-first')).startsWith('09:') ? n : 0
  }, 30000)
  const power = Number(await page.locator('[data-test="plant-inverter-power"]').textContent().then((t) => t.replace('kW', '')))
  if (!(power > 0)) throw new Error(`the plant's inverter power reads ${power} kW in the morning`)
  const energy = Number(await page.locator('[data-test="plant-energy"]').textContent().then((t) => t.replace('kWh', '')))
  if (!(energy >= 0)) throw new Error(`today's energy reads ${energy}`)
  // The stations with running devices, by their names.
  await page.locator('[data-test="plant-stations"] .el-table__row').first().waitFor()
  const stationText = await page.locator('[data-test="plant-stations"]').textContent()
  const stations = (await api('GET', '/api/stations')).data
  if (!stations.some((s) => stationText.includes(s.name))) throw new Error(`no station name in the plant table: ${stationText}`)
  await shot('10-dashboard-plant')
  // Later in the day the curve is longer: a second picture.
  await eventually('more samples on the plant curve', async () => parseInt(await points.textContent(), 10) >= samples + 5, 30000)
  await shot('11-dashboard-plant-later')
  console.log(`browser_day: plant view with ${await points.textContent()}, inverters ${power} kW, today ${energy} kWh`)
  await api('PUT', '/api/sim-clock', { set_time: false, speed: 1 })

  setStep('API document page')
  // From the click on the menu to the operations shown (the page's chunk is
  // fetched on this first visit).
  const t0 = Date.now()
  await nav('api-docs', '接口文档')
  const interrupt = page.locator('[data-test="api-op"][data-method="post"][data-path="/api/devices/{uuid}/interrupt"]')
  await interrupt.locator('[data-test="api-op-path"]').waitFor({ timeout: 30000 })
  const renderMs = Date.now() - t0
  await page.locator('[data-test="api-docs-title"]', { hasText: 'telvaro 仿真器接口' }).waitFor({ timeout: 30000 })
  const operations = await page.locator('[data-test="api-op"]').count()
  if (operations < 70) throw new Error(`the API document shows ${operations} operations`)
  // Collapsed at first: no operation's details are built until it is opened.
  if (await page.locator('[data-test="api-op-detail"]').count()) throw new Error('the API document opened with an operation expanded')
  await sleep(300)
  await shot('12-api-docs')
  console.log(`browser_day: API document page shows ${operations} operations ${renderMs} ms after the click`)

  // Expanding an operation shows its parameters and its answer's fields (the
  // envelope's data resolved to the referenced schema).
  await interrupt.locator('[data-test="api-op-summary"]').click()
  const detail = interrupt.locator('[data-test="api-op-detail"]')
  await detail.locator('[data-test="api-op-param"][data-param="uuid"]', { hasText: '路径' }).waitFor()
  await detail.locator('[data-test="api-op-body"] [data-test="api-schema-field"][data-field="enabled"]').waitFor()
  await detail.locator('[data-test="api-op-response"][data-status="200"] [data-test="api-schema-field"][data-field="interrupted"]').waitFor()
  await interrupt.scrollIntoViewIfNeeded()
  await shot('12b-api-docs-operation')

  // The search keeps the operations whose path or summary has every word.
  await page.locator('[data-test="api-docs-search"]').locator('xpath=descendant-or-self::input').fill('interrupt')
  await page.locator('[data-test="api-docs-count"]', { hasText: '匹配' }).waitFor()
  const paths = await page.locator('[data-test="api-op-path"]').allTextContents()
  if (paths.length >= operations || !paths.includes('/api/devices/{uuid}/interrupt') || paths.includes('/api/health')) {
    throw new Error(`searching "interrupt" shows ${paths.join(', ')}`)
  }
}
