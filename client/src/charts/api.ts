// The table chart's request: the server groups or bins the table's rows under
// the listing's filters (GET …/tables/{table}/chart), so every row is counted.
import { apiRequest, appendFilter } from '@/api'
import type { CellValue, RowsQuery } from '@/api/types'
import type { BinInfo, DateUnit } from './bins'

/** What was folded into "others": each cell lacks `x` (or `series`) where those values were folded. */
export interface ChartOthers {
  groups: number
  series: number
  rows: number
  cells: { x?: CellValue; series?: CellValue; values: CellValue[] }[]
}

/** A table view's chart: per group x, the series value when asked, then the values; per bin from, to, count. */
export interface ChartAnswer {
  kind: 'groups' | 'histogram'
  groups: CellValue[][]
  others: ChartOthers | null
  bins?: BinInfo
}

export type ChartAsk =
  | { kind: 'groups'; x: string; y: string[]; series: string; agg: string }
  | { kind: 'histogram'; x: string; bins?: number; unit?: DateUnit }

export function fetchChart(
  dbId: string,
  table: string,
  ask: ChartAsk,
  filter: Pick<RowsQuery, 'filters' | 'fields' | 'search'>,
  signal?: AbortSignal,
): Promise<ChartAnswer> {
  const params = new URLSearchParams()
  params.set('x', ask.x)
  if (ask.kind === 'histogram') {
    params.set('kind', 'histogram')
    if (ask.bins) params.set('bins', String(ask.bins))
    if (ask.unit) params.set('unit', ask.unit)
  } else {
    for (const y of ask.y) params.append('y', y)
    if (ask.series) params.set('series', ask.series)
    params.set('agg', ask.agg)
  }
  appendFilter(params, filter)
  const path = `/api/databases/${encodeURIComponent(dbId)}/tables/${encodeURIComponent(table)}/chart`
  return apiRequest<ChartAnswer>('GET', `${path}?${params.toString()}`, undefined, signal)
}
