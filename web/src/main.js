import { createApp } from 'vue'
import {
  ElAlert, ElAside, ElBadge, ElButton, ElButtonGroup, ElCard, ElCheckbox, ElCheckboxGroup, ElCol,
  ElConfigProvider, ElContainer, ElDescriptions, ElDescriptionsItem, ElDialog, ElDivider, ElDrawer,
  ElEmpty, ElForm, ElFormItem, ElHeader, ElIcon, ElInput, ElInputNumber, ElMain, ElMenu, ElMenuItem,
  ElOption, ElOptionGroup, ElPopover, ElProgress, ElRadioButton, ElRadioGroup, ElRow, ElScrollbar,
  ElSelect, ElSpace, ElStatistic, ElSwitch, ElTable, ElTableColumn, ElTabPane, ElTabs, ElTag,
  ElTimeSelect, ElTooltip, ElLoading,
} from 'element-plus'
import 'element-plus/dist/index.css'
import App from './App.vue'
import router from './router.js'
import { ApiError } from './api.js'
import './style.css'

const app = createApp(App)
const components = [
  ElAlert, ElAside, ElBadge, ElButton, ElButtonGroup, ElCard, ElCheckbox, ElCheckboxGroup, ElCol,
  ElConfigProvider, ElContainer, ElDescriptions, ElDescriptionsItem, ElDialog, ElDivider, ElDrawer,
  ElEmpty, ElForm, ElFormItem, ElHeader, ElIcon, ElInput, ElInputNumber, ElMain, ElMenu, ElMenuItem,
  ElOption, ElOptionGroup, ElPopover, ElProgress, ElRadioButton, ElRadioGroup, ElRow, ElScrollbar,
  ElSelect, ElSpace, ElStatistic, ElSwitch, ElTable, ElTableColumn, ElTabPane, ElTabs, ElTag,
  ElTimeSelect, ElTooltip,
]
for (const c of components) app.component(c.name, c)
app.use(ElLoading)

// A refused API call has already been shown to the operator by the API layer;
// it must not surface a second time as an unhandled error.
app.config.errorHandler = (err) => {
  if (err instanceof ApiError) return
  console.error(err)
}
window.addEventListener('unhandledrejection', (e) => {
  if (e.reason instanceof ApiError) e.preventDefault()
})

app.use(router)
app.mount('#app')
