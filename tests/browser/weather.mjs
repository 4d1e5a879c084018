// A measured weather day on the stations page: uploaded as CSV, drawn as a
// curve, and replayed by a station of its own.
// `t` carries the page and the helpers of day.mjs.
import path from 'node:path'

export async function weatherReplay(t) {
  const { page, api, nav, choose, fillIn, toast, shot, eventually, sourceDir } = t
  await nav('stations', '站点与环境')
  const file = path.join(sourceDir, 'examples', 'weather', 'passing-clouds-day.csv')
  await page.setInputFiles('[data-test="series-file"]', file)
  await page.locator('.el-message-box__input input').fill('夏日多云')
  await page.locator('.el-message-box__btns button', { hasText: '上传' }).click()
  await toast('已上传')
  await page.locator('[data-test="series-table"]', { hasText: '夏日多云' }).waitFor()
  await page.locator('[data-test="series-table"]', { hasText: '1440' }).waitFor()

  await page.click('[data-test="series-preview-夏日多云"]')
  await page.locator('[data-test="series-dialog"] canvas').first().waitFor()
  await shot('stations-series-curve')
  await page.keyboard.press('Escape')
  await page.locator('[data-test="series-dialog"]').waitFor({ state: 'hidden' })

  await page.click('[data-test="station-new"]')
  await fillIn('station-name', '实测站')
  await choose('station-series', '夏日多云')
  await page.locator('[data-test="station-dialog"] label', { hasText: '单次（按序列日期）' }).click()
  await page.click('[data-test="station-save"]')
  await toast('站点已创建')
  await page.locator('[data-test="station-replay-实测站"]', { hasText: '夏日多云' }).waitFor()
  await page.locator('[data-test="station-replay-实测站"]', { hasText: '单次' }).waitFor()
  const stations = (await api('GET', '/api/stations')).data
  const st = stations.find((s) => s.name === '实测站')
  if (!st || st.weather_replay !== 'once' || !st.weather_series_id)
    throw new Error(`the station did not take the series: ${JSON.stringify(st)}`)
  await eventually('the series in use cannot be deleted', async () => {
    const r = await api('DELETE', `/api/weather-series/${st.weather_series_id}`)
    return r.code !== 0 && r.message.includes('实测站')
  })
  await shot('stations-replay')
}
