import { describe, expect, it } from 'vitest'
import { type LocationQuery, parseQuery, stringifyQuery } from 'vue-router'
import { queryToView, type ViewState, viewKey, viewToQuery } from './viewAddress'

const base: ViewState = { filters: {}, search: '', sort: [], page: 1, pageSize: 50, hidden: [], facets: [] }

describe('the table view in the address', () => {
  it.each<[string, Partial<ViewState>, string]>([
    ['nothing', {}, ''],
    ['a filter', { filters: { name: 'abc' } }, 'f.name=abc'],
    ['typed filters', { filters: { price: '>=10', 'a b': '/^x&y/i' } }, 'f.price=%3E=10&f.a+b=/^x%26y/i'],
    ['a descending sort', { sort: [{ column: 'price', order: 'desc' }] }, 'sort=-price'],
    ['a column that starts with a minus', { sort: [{ column: '-x', order: 'asc' }] }, 'sort=%2B-x'],
    ['the same, descending', { sort: [{ column: '-x', order: 'desc' }] }, 'sort=--x'],
    [
      'three keys in order',
      {
        sort: [
          { column: 'b', order: 'desc' },
          { column: 'a', order: 'asc' },
          { column: '+c', order: 'asc' },
        ],
      },
      'sort=-b&sort=a&sort=%2B%2Bc',
    ],
    ['page and size', { page: 3, pageSize: 100 }, 'page=3&size=100'],
    ['search', { search: 'a=b' }, 'q=a=b'],
    ['hidden columns', { hidden: ['b c', 'a&b'] }, 'hide=b+c&hide=a%26b'],
    ['facet panels in the order opened', { facets: ['z', 'a'] }, 'facet=z&facet=a'],
  ])('%s', (_, change, address) => {
    const view = { ...base, ...change }
    const text = stringifyQuery(viewToQuery(view))
    expect(text).toBe(address)
    // The reload: the address read back gives the same view.
    expect(queryToView(parseQuery(text) as LocationQuery)).toEqual(view)
  })

  it.each<[string, ViewState]>([
    ['page=0&size=5000&sort=', base],
    ['page=x&size=20', { ...base, pageSize: 20 }],
    ['f.=x&f.name=%20%20&sort=-', base],
    ['sort=name&sort=-name&sort=&sort=-', { ...base, sort: [{ column: 'name', order: 'asc' }] }],
    ['hide=a&hide=&hide=a&facet=&facet=b&facet=b', { ...base, hidden: ['a'], facets: ['b'] }],
  ])('%s reads as a sane view', (address, view) => {
    expect(queryToView(parseQuery(address) as LocationQuery)).toEqual(view)
  })

  it('reads an address without a size as the size the user last chose', () => {
    expect(queryToView({}, 100)).toEqual({ ...base, pageSize: 100 })
    // Written, every size but the usual one is named, so it reads back the same wherever it is opened.
    for (const [size, remembered] of [
      [100, 100],
      [50, 100],
      [20, 50],
    ] as const) {
      const text = stringifyQuery(viewToQuery({ ...base, pageSize: size }, remembered))
      expect(text).toBe(`size=${size}`)
      expect(queryToView(parseQuery(text) as LocationQuery, remembered).pageSize).toBe(size)
    }
  })

  it('keys views by content, not by the order of the filters', () => {
    expect(viewKey({ ...base, filters: { a: '1', b: '2' } })).toBe(viewKey({ ...base, filters: { b: '2 ', a: '1' } }))
    expect(viewKey({ ...base, filters: { a: '1' } })).not.toBe(viewKey({ ...base, filters: { a: '2' } }))
    expect(viewKey({ ...base, hidden: ['a', 'b'] })).toBe(viewKey({ ...base, hidden: ['b', 'a'] }))
    // The facet panels are shown in the order they were opened.
    expect(viewKey({ ...base, facets: ['a', 'b'] })).not.toBe(viewKey({ ...base, facets: ['b', 'a'] }))
  })
})
