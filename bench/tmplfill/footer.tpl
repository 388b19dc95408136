<footer>Generated {{stamp}}. All figures are provisional.</footer>
</body>
</html>
