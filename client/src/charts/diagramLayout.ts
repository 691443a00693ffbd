// Where the schema diagram puts its boxes: tables joined by foreign keys are
// laid out by dagre (rank by rank, left to right), tables with no key to or
// from another in a grid below them, so no two boxes ever overlap.
import type { TableOutline } from '@/api'
import type { ForeignKey } from '@/api/types'

export const HEADER = 28
export const ROW = 20
export const PAD = 10
/** Past this many columns a box lists the first ones and how many more there are. */
export const MAX_ROWS = 24
const GAP = 40

export interface DiagramBox {
  name: string
  type: string
  columns: { name: string; key: boolean; foreign: string | null }[]
  more: number
  x: number
  y: number
  width: number
  height: number
}

export interface DiagramEdge {
  from: string
  column: string
  to: string
  path: string
}

export interface DiagramLayout {
  boxes: DiagramBox[]
  edges: DiagramEdge[]
  width: number
  height: number
}

type Dagre = typeof import('@dagrejs/dagre').default

/** The box of a table, unplaced: its size from its longest line. */
function box(table: TableOutline, measure: (text: string, bold: boolean) => number): DiagramBox {
  const foreign = new Map<string, string>()
  for (const key of table.foreignKeys ?? []) for (const c of key.columns) foreign.set(c, key.refTable)
  const pk = new Set(table.primaryKey ?? [])
  const shown = table.columns.slice(0, MAX_ROWS)
  const columns = shown.map((name) => ({ name, key: pk.has(name), foreign: foreign.get(name) ?? null }))
  const more = table.columns.length - shown.length
  const lines = [measure(table.name, true) + 8, ...columns.map((c) => measure(c.name, false) + 44)]
  const width = Math.ceil(Math.min(320, Math.max(140, ...lines) + 2 * PAD))
  const height = HEADER + (columns.length + (more > 0 ? 1 : 0)) * ROW + PAD / 2
  return { name: table.name, type: table.type, columns, more, x: 0, y: 0, width, height }
}

function columnY(b: DiagramBox, column: string): number {
  const at = b.columns.findIndex((c) => c.name === column)
  return b.y + (at < 0 ? HEADER / 2 : HEADER + at * ROW + ROW / 2)
}

/** A curve from the key's column on one box to the referenced box's title. */
function edgePath(from: DiagramBox, column: string, to: DiagramBox): string {
  const y1 = columnY(from, column)
  const y2 = to.y + HEADER / 2
  if (from === to) {
    const x = from.x + from.width
    return `M${x},${y1} C${x + 40},${y1} ${x + 40},${y2} ${x},${y2}`
  }
  const rightward = to.x >= from.x + from.width / 2
  const x1 = rightward ? from.x + from.width : from.x
  const x2 = rightward ? to.x : to.x + to.width
  const bend = Math.max(30, Math.abs(x2 - x1) / 2)
  const c1 = rightward ? x1 + bend : x1 - bend
  const c2 = rightward ? x2 - bend : x2 + bend
  return `M${x1},${y1} C${c1},${y1} ${c2},${y2} ${x2},${y2}`
}

export function layoutSchema(
  dagre: Dagre,
  tables: readonly TableOutline[],
  measure: (text: string, bold: boolean) => number,
): DiagramLayout {
  const boxes = tables.map((t) => box(t, measure))
  const byName = new Map(boxes.map((b) => [b.name.toLowerCase(), b]))
  const keys: ForeignKey[] = tables.flatMap((t) => (t.foreignKeys ?? []).map((k) => ({ ...k, table: t.name })))
  const linked = new Set<string>()
  for (const key of keys) {
    if (!byName.has(key.refTable.toLowerCase())) continue
    if (key.table.toLowerCase() !== key.refTable.toLowerCase()) {
      linked.add(key.table.toLowerCase())
      linked.add(key.refTable.toLowerCase())
    }
  }

  const graph = new dagre.graphlib.Graph({ multigraph: true })
  graph.setGraph({ rankdir: 'LR', nodesep: 24, ranksep: 90, marginx: 0, marginy: 0 })
  graph.setDefaultEdgeLabel(() => ({}))
  for (const b of boxes) {
    if (linked.has(b.name.toLowerCase())) graph.setNode(b.name, { width: b.width, height: b.height })
  }
  keys.forEach((key, i) => {
    const to = byName.get(key.refTable.toLowerCase())
    if (to && linked.has(key.table.toLowerCase()) && to.name !== key.table) {
      graph.setEdge(key.table, to.name, {}, `k${i}`)
    }
  })
  let width = 0
  let height = 0
  if (graph.nodeCount() > 0) {
    dagre.layout(graph)
    for (const b of boxes) {
      const node = graph.node(b.name)
      if (!node) continue
      b.x = node.x - b.width / 2
      b.y = node.y - b.height / 2
      width = Math.max(width, b.x + b.width)
      height = Math.max(height, b.y + b.height)
    }
  }

  // The rest in rows under the graph, as wide as it (or about four boxes).
  const loose = boxes.filter((b) => !linked.has(b.name.toLowerCase()))
  const rowWidth = Math.max(width, 4 * 220)
  let x = 0
  let y = height > 0 ? height + GAP * 1.5 : 0
  let rowHeight = 0
  for (const b of loose) {
    if (x > 0 && x + b.width > rowWidth) {
      x = 0
      y += rowHeight + GAP / 2
      rowHeight = 0
    }
    b.x = x
    b.y = y
    x += b.width + GAP / 2
    rowHeight = Math.max(rowHeight, b.height)
    width = Math.max(width, b.x + b.width)
    height = Math.max(height, b.y + b.height)
  }

  const edges: DiagramEdge[] = []
  for (const key of keys) {
    const from = byName.get(key.table.toLowerCase())
    const to = byName.get(key.refTable.toLowerCase())
    if (!from || !to) continue
    const column = key.columns[0] ?? ''
    edges.push({ from: from.name, column, to: to.name, path: edgePath(from, column, to) })
  }
  return { boxes, edges, width: width + 40, height }
}
