// The page's paths; each route's title key is its name.
const Main = () => import('../layouts/MainLayout.vue')
const pm = () => import('../pages/PackageManagerPage.vue')
const review = () => import('../pages/ReviewPage.vue')
const advanced = () => import('../pages/AdvancedPage.vue')
const progress = () => import('../pages/DistractionPage.vue')

export default [
  {
    path: '/',
    component: Main,
    children: [
      // The service serves its entry page under both names.
      { path: '', name: 'fork', alias: 'index.html', component: () => import('../pages/ForkPage.vue') },
      { path: 'packagemanager', name: 'update', component: pm, meta: { pm: true } },
      { path: 'packagemanager/:pkgtype/package/:pkgid', name: 'package', component: pm, meta: { pm: true, title: 'update' } },
      { path: 'packagemanager/:pkgtype/zesdkpackage/:pkgid', name: 'zesdkpackage', component: pm, meta: { pm: true, title: 'update' } },
      { path: 'wizard', name: 'home', component: () => import('../pages/TrackPage.vue'), meta: { wizard: 1 } },
      { path: 'wizard/technologyinstall', name: 'technologyInstall', component: () => import('../pages/TechnologyPage.vue'), meta: { wizard: 2, track: 'technology' } },
      { path: 'wizard/technologyreview', name: 'technologyReview', component: review, meta: { wizard: 2, track: 'technology' } },
      { path: 'wizard/technologyadvanced', name: 'technologyAdvanced', component: advanced, meta: { wizard: 2, track: 'technology' } },
      { path: 'wizard/fullreview', name: 'fullReview', component: review, meta: { wizard: 2, track: 'full' } },
      { path: 'wizard/fulladvanced', name: 'fullAdvanced', component: advanced, meta: { wizard: 2, track: 'full' } },
      { path: 'wizard/demoreview', name: 'demoReview', component: review, meta: { wizard: 2, track: 'demo' } },
      { path: 'wizard/demoadvanced', name: 'demoAdvanced', component: advanced, meta: { wizard: 2, track: 'demo' } },
      { path: 'wizard/advancedreview', name: 'advancedReview', component: advanced, meta: { wizard: 2, track: 'advanced' } },
      { path: 'wizard/distraction', name: 'distraction', component: progress, meta: { wizard: 3, running: true } },
      { path: 'wizard/summary', name: 'summary', component: () => import('../pages/SummaryPage.vue'), meta: { wizard: 3, running: true } },
      { path: 'wizard/cancel', name: 'cancel', component: progress, meta: { wizard: 3, running: true } }
    ]
  },
  { path: '/:catchAll(.*)*', component: () => import('../pages/NotFoundPage.vue') }
]
