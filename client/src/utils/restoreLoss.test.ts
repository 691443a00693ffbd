import { describe, expect, it } from 'vitest'
import { restoreLines } from './restoreLoss'

const t = (key: string, values: Record<string, unknown> = {}, plural?: number) =>
  `${key}${plural === undefined ? '' : `#${plural}`}(${Object.values(values).join(',')})`

// The open file is the left side, the kept copy the right: rows only now go, rows only kept come back.
describe('what a restore takes back', () => {
  it('names each table with what it loses and regains, and each object of the schema', () => {
    const lines = restoreLines(
      {
        same: false,
        schema: [{ type: 'table', name: 'imported', change: 'removed' }],
        tables: [
          { name: 'orders', onlyLeft: 6, onlyRight: 1, changed: 0 },
          { name: 'same', onlyLeft: 0, onlyRight: 0, changed: 0 },
        ],
      },
      t,
    )
    expect(lines).toEqual([
      'history.restoreGone(history.objects.table(),imported)',
      'orders: history.rowsGone#6(6), history.rowsBack#1(1)',
    ])
  })

  it('says so when the file is as the copy already', () => {
    expect(restoreLines({ same: true, schema: [], tables: [] }, t)).toEqual(['history.restoreSame()'])
  })
})
