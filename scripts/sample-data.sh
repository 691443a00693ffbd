#!/usr/bin/env bash
# Creates a small sample database in a user's folder on first run, so a
# newcomer has something to open.
set -euo pipefail
data_dir=$1
user=$2
db="$data_dir/$user/sample.db"
[[ -e $db ]] && exit 0
mkdir -p "$data_dir/$user"
sqlite3 "$db" <<'SQL'
CREATE TABLE authors (id INTEGER PRIMARY KEY, name TEXT NOT NULL, born INTEGER);
CREATE TABLE books (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL,
  author_id INTEGER REFERENCES authors(id),
  published DATE,
  price REAL,
  in_stock BOOLEAN DEFAULT 1
);
CREATE INDEX books_author ON books(author_id);
CREATE VIEW books_with_authors AS
  SELECT b.title, a.name AS author, b.published FROM books b JOIN authors a ON a.id = b.author_id;
INSERT INTO authors (name, born) VALUES
  ('Jane Austen', 1775), ('Leo Tolstoy', 1828), ('Chinua Achebe', 1930), ('Ursula K. Le Guin', 1929);
INSERT INTO books (title, author_id, published, price, in_stock) VALUES
  ('Pride and Prejudice', 1, '1813-01-28', 9.99, 1),
  ('Emma', 1, '1815-12-23', 8.5, 0),
  ('War and Peace', 2, '1869-01-01', 14.25, 1),
  ('Things Fall Apart', 3, '1958-06-17', 11.0, 1),
  ('The Left Hand of Darkness', 4, '1969-03-01', 12.75, 1),
  ('A Wizard of Earthsea', 4, '1968-11-01', 10.5, 0);
SQL
echo "Created sample database $db"
