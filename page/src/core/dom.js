// The document's elements, looked up by id once by each module that uses them.
export const byId = (id) => document.getElementById(id);
export const root = document.documentElement;
