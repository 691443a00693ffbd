import { describe, expect, it } from 'vitest'
import { formatTsv, parseTsv } from './tsv'

describe('TSV as spreadsheets copy it', () => {
  it.each<[string, string, string[][]]>([
    ['one cell', 'a', [['a']]],
    ['an empty text', '', [['']]],
    ['a row', 'a\tb\tc', [['a', 'b', 'c']]],
    [
      'rows ended as spreadsheets end them',
      'a\tb\r\nc\td\r\n',
      [
        ['a', 'b'],
        ['c', 'd'],
      ],
    ],
    [
      'a trailing newline',
      'a\tb\nc\td\n',
      [
        ['a', 'b'],
        ['c', 'd'],
      ],
    ],
    [
      'empty fields',
      '\tb\t\n\t\t',
      [
        ['', 'b', ''],
        ['', '', ''],
      ],
    ],
    ['a blank line inside', 'a\n\nb', [['a'], [''], ['b']]],
    ['quoted tab, newline and quote', '"x\ty"\t"l1\nl2"\t"say ""hi"""', [['x\ty', 'l1\nl2', 'say "hi"']]],
    ['a quote inside an unquoted field', 'a "b" c\td', [['a "b" c', 'd']]],
    ['an unclosed quote runs to the end', '"abc\tdef', [['abc\tdef']]],
    ['text after a closing quote', '"ab"c\td', [['abc', 'd']]],
  ])('%s', (_, text, rows) => {
    expect(parseTsv(text)).toEqual(rows)
  })

  it.each<[string, string[][], string]>([
    [
      'plain',
      [
        ['a', 'b'],
        ['c', 'd'],
      ],
      'a\tb\nc\td',
    ],
    ['fields that need quotes', [['x\ty', 'l1\nl2', 'say "hi"', 'cr\r']], '"x\ty"\t"l1\nl2"\t"say ""hi"""\t"cr\r"'],
    [
      'empty fields',
      [
        ['', ''],
        ['', 'z'],
      ],
      '\t\n\tz',
    ],
  ])('formats %s and reads it back', (_, rows, text) => {
    expect(formatTsv(rows)).toBe(text)
    expect(parseTsv(text)).toEqual(rows)
  })
})
