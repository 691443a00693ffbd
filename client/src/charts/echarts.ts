// ECharts with only the charts and components the chart panel draws: this
// module is loaded on the first chart, in a chunk of its own.
import * as echarts from 'echarts/core'
import { BarChart, LineChart, PieChart, ScatterChart } from 'echarts/charts'
import { AriaComponent, DataZoomComponent, GridComponent, LegendComponent, TooltipComponent } from 'echarts/components'
import { CanvasRenderer } from 'echarts/renderers'
import langZH from 'echarts/lib/i18n/langZH.js'

echarts.use([
  BarChart,
  LineChart,
  PieChart,
  ScatterChart,
  AriaComponent,
  DataZoomComponent,
  GridComponent,
  LegendComponent,
  TooltipComponent,
  CanvasRenderer,
])
echarts.registerLocale('ZH', langZH as Parameters<typeof echarts.registerLocale>[1])

/** The SVG renderer, only for saving a chart as SVG: loaded on the first such save. */
export async function useSvgRenderer(): Promise<void> {
  const svg = await import('echarts/lib/renderer/installSVGRenderer.js')
  echarts.use([svg.install])
}

export { echarts }
