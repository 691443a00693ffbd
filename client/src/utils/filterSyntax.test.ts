import { describe, expect, it } from 'vitest'
import { usesOperator } from './filterSyntax'

describe('filter field texts', () => {
  it.each([
    ['abc', false],
    ['  ', false],
    ['a b', false],
    ['=5', true],
    ['=', true],
    ['<>x', true],
    ['>= 3', true],
    ['>', false],
    ['<>', false],
    ['1~9', true],
    ['a ~ b', true],
    ['~b', false],
    ['a~', false],
    ['a~ ', false],
    ['is null', true],
    ['IS  NOT NULL', true],
    ['is nullish', false],
    ['/^a/', true],
    ['/^a/i', true],
    ['/', false],
    ['/i', false],
    ['/a', false],
    ['\\=5', true],
  ])('%j uses an operator: %s', (text, typed) => {
    expect(usesOperator(text)).toBe(typed)
  })
})
