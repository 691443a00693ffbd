import { describe, expect, it } from 'vitest'
import { keyFilter, showValue } from './rowDetail'

// Local time is the test machine's: pin it.
process.env.TZ = 'UTC'

describe('row detail values', () => {
  it.each([
    ['NULL', null, { kind: 'null', text: 'NULL', local: '' }],
    ['a number', 42, { kind: 'text', text: '42', local: '' }],
    ['two lines', 'a\nb', { kind: 'block', text: 'a\nb', local: '' }],
    ['long text', 'x'.repeat(81), { kind: 'block', text: 'x'.repeat(81), local: '' }],
    ['JSON', '{"a":[1,2]}', { kind: 'json', text: '{\n  "a": [\n    1,\n    2\n  ]\n}', local: '' }],
    ['text that only starts like JSON', '[not json', { kind: 'text', text: '[not json', local: '' }],
    [
      'a UTC date-time',
      '2024-03-01T12:00:00Z',
      { kind: 'date', text: '2024-03-01T12:00:00Z', local: '3/1/2024, 12:00:00 PM' },
    ],
    [
      'SQLite text without a zone',
      '2024-03-01 12:00:00',
      { kind: 'date', text: '2024-03-01 12:00:00', local: '3/1/2024, 12:00:00 PM' },
    ],
    ['a date', '2024-03-01', { kind: 'date', text: '2024-03-01', local: '3/1/2024' }],
    ['a date that is none', '2024-13-45', { kind: 'text', text: '2024-13-45', local: '' }],
  ])('%s', (_, value, shown) => {
    expect(showValue(value, 'en-US')).toEqual(shown)
  })
})

describe('key filters', () => {
  it('match each column to its counterpart, and none for a NULL part', () => {
    const row = { a: 'x', b: 7, c: null }
    expect(keyFilter(row, ['a', 'b'], ['first', 'second'])).toEqual({ 'f.first': '=x', 'f.second': '=7' })
    expect(keyFilter(row, ['a', 'c'], ['first', 'second'])).toBeNull()
  })
})
