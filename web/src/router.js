import { createRouter, createWebHistory } from 'vue-router'

export const pages = [
  { path: '/dashboard', name: 'dashboard', title: '总览', icon: 'Odometer', component: () => import('./views/Dashboard.vue') },
  { path: '/stations', name: 'stations', title: '站点与环境', icon: 'Sunny', component: () => import('./views/Stations.vue') },
  { path: '/devices', name: 'devices', title: '设备管理', icon: 'Cpu', component: () => import('./views/Devices.vue') },
  { path: '/forwarders', name: 'forwarders', title: '转发管理', icon: 'Connection', component: () => import('./views/Forwarders.vue') },
  { path: '/monitor', name: 'monitor', title: '实时监控', icon: 'TrendCharts', component: () => import('./views/Monitor.vue') },
  { path: '/alarms', name: 'alarms', title: '告警中心', icon: 'Warning', component: () => import('./views/Alarms.vue') },
  { path: '/vendors', name: 'vendors', title: '厂家型号库', icon: 'Files', component: () => import('./views/Vendors.vue') },
  { path: '/scenarios', name: 'scenarios', title: '工况模板库', icon: 'Operation', component: () => import('./views/Scenarios.vue') },
  { path: '/schedules', name: 'schedules', title: '运行计划库', icon: 'Calendar', component: () => import('./views/Schedules.vue') },
  { path: '/change-rules', name: 'change-rules', title: '变化阈值库', icon: 'Filter', component: () => import('./views/ChangeRules.vue') },
  { path: '/scripts', name: 'scripts', title: '工况剧本', icon: 'VideoPlay', component: () => import('./views/Scripts.vue') },
  { path: '/config-io', name: 'config-io', title: '配置导入/导出', icon: 'Switch', component: () => import('./views/ConfigIO.vue') },
  { path: '/logs', name: 'logs', title: '系统日志', icon: 'Tickets', component: () => import('./views/Logs.vue') },
  { path: '/settings', name: 'settings', title: '系统设置', icon: 'Setting', component: () => import('./views/Settings.vue') },
  { path: '/api-docs', name: 'api-docs', title: '接口文档', icon: 'Document', component: () => import('./views/ApiDocs.vue') },
]

const router = createRouter({
  history: createWebHistory(),
  routes: [
    { path: '/', redirect: '/dashboard' },
    ...pages.map((p) => ({ path: p.path, name: p.name, component: p.component, meta: { title: p.title } })),
    // A forwarder's register map as a printable page (reached from 转发管理).
    { path: '/forwarders/:id/map', name: 'forwarder-map', component: () => import('./views/ForwarderMap.vue'), meta: { title: '转发点表' } },
    { path: '/:rest(.*)*', redirect: '/dashboard' },
  ],
})

router.afterEach((to) => {
  document.title = to.meta.title ? `${to.meta.title} - telvaro 仿真控制台` : 'telvaro 仿真控制台'
})

export default router
