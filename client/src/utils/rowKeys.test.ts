import { describe, expect, it } from 'vitest'
import type { ColumnInfo } from '@/api/types'
import { deleteKey, rowKey } from './editForm'

const column = (name: string, primaryKey = false): ColumnInfo => ({
  cid: 0,
  name,
  type: 'TEXT',
  notNull: false,
  primaryKey,
  writable: true,
})

// Which key a row write addresses: the declared key, else the row id the listing added.
describe('row keys', () => {
  it.each([
    ['the declared key', [column('id', true), column('v')], { id: 7, v: 'a', rowid: 7 }, { id: 7 }],
    ['the row id of a table without a key', [column('at'), column('v')], { at: 'mon', v: 'a', rowid: 3 }, { rowid: 3 }],
    ['nothing without either', [column('at')], { at: 'mon' }, null],
    ['nothing when a column is named rowid', [column('rowid'), column('v')], { rowid: 'r1', v: 'a' }, null],
  ])('takes %s', (_, columns, row, key) => {
    expect(rowKey(columns, row)).toEqual(key)
    expect(deleteKey(columns, row)).toEqual(key)
  })
})
